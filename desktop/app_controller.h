#pragma once
// The one object the screens talk to (published to them as `app`): it decides the page shown, sends every
// command to the core library, turns results and events into its properties and list models, and reports
// every failure on the error line where the person will see it.
//
// The meta-object interface below (properties, signals, invokables, in this order and with these names) is
// the contract with the screens; the class therefore declares no other slots or invokables.

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <functional>

#include "api/v1/api.pb.h"
#include "core/base/secret.h"

class CoreClient;
class ConversationModel;
class MessageModel;
class DeviceModel;
class MemberModel;
class ParticipantModel;

class AppController : public QObject {
  Q_OBJECT

  // Account, pages and onboarding
  Q_PROPERTY(QString page READ page NOTIFY pageChanged)
  Q_PROPERTY(QString username READ username NOTIFY usernameChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged)
  Q_PROPERTY(QString syncStatus READ syncStatus NOTIFY syncStatusChanged)
  Q_PROPERTY(bool insecureStore READ insecureStore NOTIFY insecureStoreChanged)
  Q_PROPERTY(QString deviceAlert READ deviceAlert NOTIFY deviceAlertChanged)
  Q_PROPERTY(QString generatedPassphrase READ generatedPassphrase NOTIFY generatedPassphraseChanged)
  Q_PROPERTY(int entropyCount READ entropyCount NOTIFY entropyCountChanged)
  Q_PROPERTY(int entropyTarget READ entropyTarget CONSTANT)
  Q_PROPERTY(QString welcomeError READ welcomeError NOTIFY welcomeErrorChanged)
  Q_PROPERTY(QString loginUsername READ loginUsername NOTIFY loginUsernameChanged)
  Q_PROPERTY(bool usernameAvailable READ usernameAvailable NOTIFY usernameCheckChanged)
  Q_PROPERTY(bool usernameChecking READ usernameChecking NOTIFY usernameCheckChanged)
  Q_PROPERTY(QString usernameError READ usernameError NOTIFY usernameCheckChanged)
  Q_PROPERTY(QString registerError READ registerError NOTIFY registerErrorChanged)
  Q_PROPERTY(QString loginError READ loginError NOTIFY loginErrorChanged)
  Q_PROPERTY(QString setpwError READ setpwError NOTIFY setpwErrorChanged)
  Q_PROPERTY(QString unlockError READ unlockError NOTIFY unlockErrorChanged)
  Q_PROPERTY(int unlockRemaining READ unlockRemaining NOTIFY unlockRemainingChanged)
  // Lists, the open conversation and the sheets
  Q_PROPERTY(QObject* convModel READ convModel CONSTANT)
  Q_PROPERTY(QObject* msgModel READ msgModel CONSTANT)
  Q_PROPERTY(QObject* deviceModel READ deviceModel CONSTANT)
  Q_PROPERTY(QObject* memberModel READ memberModel CONSTANT)
  Q_PROPERTY(QString currentConvId READ currentConvId NOTIFY currentConvChanged)
  Q_PROPERTY(QString currentTitle READ currentTitle NOTIFY currentConvChanged)
  Q_PROPERTY(QString currentKind READ currentKind NOTIFY currentConvChanged)
  Q_PROPERTY(bool currentGroupActive READ currentGroupActive NOTIFY currentGroupChanged)
  Q_PROPERTY(bool currentIsCreator READ currentIsCreator NOTIFY currentGroupChanged)
  Q_PROPERTY(QString subPage READ subPage NOTIFY subPageChanged)
  Q_PROPERTY(QString newchatError READ newchatError NOTIFY newchatErrorChanged)
  Q_PROPERTY(QVariantList newchatSuggestions READ newchatSuggestions NOTIFY newchatSuggestionsChanged)
  Q_PROPERTY(QString newgroupError READ newgroupError NOTIFY newgroupErrorChanged)
  Q_PROPERTY(QString chatError READ chatError NOTIFY chatErrorChanged)
  Q_PROPERTY(QString devicesError READ devicesError NOTIFY devicesErrorChanged)
  Q_PROPERTY(QString mainError READ mainError NOTIFY mainErrorChanged)
  // Calls
  Q_PROPERTY(QString callState READ callState NOTIFY callChanged)
  Q_PROPERTY(QString callCaller READ callCaller NOTIFY callChanged)
  Q_PROPERTY(bool callGroup READ callGroup NOTIFY callChanged)
  Q_PROPERTY(bool callLive READ callLive NOTIFY callChanged)
  Q_PROPERTY(bool callMuted READ callMuted NOTIFY callChanged)
  Q_PROPERTY(QString callReason READ callReason NOTIFY callChanged)
  Q_PROPERTY(QString callError READ callError NOTIFY callChanged)
  Q_PROPERTY(QObject* callParticipants READ callParticipants CONSTANT)
  Q_PROPERTY(bool currentGroupCall READ currentGroupCall NOTIFY groupCallsChanged)
  Q_PROPERTY(bool testBuild READ testBuild CONSTANT)
  // Search, avatars, presence and typing
  Q_PROPERTY(QObject* searchModel READ searchModel CONSTANT)
  Q_PROPERTY(bool searching READ searching NOTIFY searchChanged)
  Q_PROPERTY(QString searchQuery READ searchQuery NOTIFY searchChanged)
  Q_PROPERTY(quint64 myAvatarVersion READ myAvatarVersion NOTIFY profileChanged)
  Q_PROPERTY(int avatarRevision READ avatarRevision NOTIFY profileChanged)
  Q_PROPERTY(QString currentPresence READ currentPresence NOTIFY presenceChanged)
  Q_PROPERTY(QStringList typingConvs READ typingConvs NOTIFY typingChanged)
  Q_PROPERTY(quint64 currentAvatarVersion READ currentAvatarVersion NOTIFY currentConvChanged)
  // Security and settings
  Q_PROPERTY(QString securityInfo READ securityInfo NOTIFY securityChanged)
  Q_PROPERTY(bool requireVerified READ requireVerified NOTIFY securityChanged)
  Q_PROPERTY(QString securityMessage READ securityMessage NOTIFY securityChanged)
  Q_PROPERTY(QVariantMap fingerprints READ fingerprints NOTIFY fingerprintsChanged)
  Q_PROPERTY(bool readReceipts READ readReceipts NOTIFY settingsChanged)
  Q_PROPERTY(bool presenceVisible READ presenceVisible NOTIFY settingsChanged)
  Q_PROPERTY(QString settingsError READ settingsError NOTIFY settingsChanged)
  Q_PROPERTY(QString settingsSaved READ settingsSaved NOTIFY settingsChanged)
  // Voice notes and notices
  Q_PROPERTY(bool recording READ recording NOTIFY recordingChanged)
  Q_PROPERTY(int recordMs READ recordMs NOTIFY recordingChanged)
  Q_PROPERTY(QString playingId READ playingId NOTIFY playingChanged)
  Q_PROPERTY(QString toast READ toast NOTIFY toastChanged)
  // Server and proxy
  Q_PROPERTY(bool serverConfigured READ serverConfigured NOTIFY serverChanged)
  Q_PROPERTY(QString serverUrl READ serverUrl NOTIFY serverChanged)
  Q_PROPERTY(QString serverAddress READ serverAddress NOTIFY serverChanged)
  Q_PROPERTY(QString serverId READ serverId NOTIFY serverChanged)
  Q_PROPERTY(QString serverFingerprint READ serverFingerprint NOTIFY serverChanged)
  Q_PROPERTY(bool proxyEnabled READ proxyEnabled NOTIFY serverChanged)
  Q_PROPERTY(QString proxyHost READ proxyHost NOTIFY serverChanged)
  Q_PROPERTY(int proxyPort READ proxyPort NOTIFY serverChanged)
  Q_PROPERTY(QString proxyUsername READ proxyUsername NOTIFY serverChanged)
  Q_PROPERTY(bool proxyPasswordSet READ proxyPasswordSet NOTIFY serverChanged)
  Q_PROPERTY(QString serverError READ serverError NOTIFY serverErrorChanged)
  Q_PROPERTY(QString proxyError READ proxyError NOTIFY proxyErrorChanged)
  Q_PROPERTY(QVariantMap probe READ probe NOTIFY probeChanged)
  Q_PROPERTY(QVariantMap connTest READ connTest NOTIFY connTestChanged)

 public:
  using Result = quorl::api::v1::Result;
  using Command = quorl::api::v1::Command;
  using Event = quorl::api::v1::Event;
  using ResultHandler = std::function<void(const Result&)>;

  explicit AppController(CoreClient* core, QObject* parent = nullptr);
  ~AppController() override;

  AppController(const AppController&) = delete;
  AppController& operator=(const AppController&) = delete;

  // Property getters.
  QString page() const { return page_; }
  QString username() const { return username_; }
  bool busy() const { return busyCount_ > 0; }
  bool connected() const { return connected_; }
  QString syncStatus() const { return syncStatus_; }
  bool insecureStore() const { return insecureStore_; }
  QString deviceAlert() const { return deviceAlert_; }
  QString generatedPassphrase() const { return generatedPassphrase_; }
  int entropyCount() const { return entropyCount_; }
  int entropyTarget() const { return kEntropyTarget; }
  QString welcomeError() const { return welcomeError_; }
  QString loginUsername() const { return loginUsername_; }
  bool usernameAvailable() const { return usernameAvailable_; }
  bool usernameChecking() const { return usernameChecking_; }
  QString usernameError() const { return usernameError_; }
  QString registerError() const { return registerError_; }
  QString loginError() const { return loginError_; }
  QString setpwError() const { return setpwError_; }
  QString unlockError() const { return unlockError_; }
  int unlockRemaining() const { return unlockRemaining_; }
  QObject* convModel() const;
  QObject* msgModel() const;
  QObject* deviceModel() const;
  QObject* memberModel() const;
  QString currentConvId() const { return currentConvId_; }
  QString currentTitle() const { return currentTitle_; }
  QString currentKind() const { return currentKind_; }
  bool currentGroupActive() const { return currentGroupActive_; }
  bool currentIsCreator() const { return currentIsCreator_; }
  QString subPage() const { return subPage_; }
  QString newchatError() const { return newchatError_; }
  QVariantList newchatSuggestions() const { return newchatSuggestions_; }
  QString newgroupError() const { return newgroupError_; }
  QString chatError() const { return chatError_; }
  QString devicesError() const { return devicesError_; }
  QString mainError() const;
  QString callState() const { return callState_; }
  QString callCaller() const { return callCaller_; }
  bool callGroup() const { return callGroup_; }
  bool callLive() const;
  bool callMuted() const { return callMuted_; }
  QString callReason() const { return callReason_; }
  QString callError() const { return callError_; }
  QObject* callParticipants() const;
  bool currentGroupCall() const;
  bool testBuild() const { return false; }
  QObject* searchModel() const;
  bool searching() const { return searching_; }
  QString searchQuery() const { return searchQuery_; }
  quint64 myAvatarVersion() const { return myAvatarVersion_; }
  int avatarRevision() const { return avatarRevision_; }
  QString currentPresence() const { return currentPresence_; }
  QStringList typingConvs() const { return peerTyping_.keys(); }
  quint64 currentAvatarVersion() const;
  QString securityInfo() const { return securityInfo_; }
  bool requireVerified() const { return requireVerified_; }
  QString securityMessage() const { return securityMessage_; }
  QVariantMap fingerprints() const { return fingerprints_; }
  bool readReceipts() const { return readReceipts_; }
  bool presenceVisible() const { return presenceVisible_; }
  QString settingsError() const { return settingsError_; }
  QString settingsSaved() const { return settingsSaved_; }
  bool recording() const { return false; }
  int recordMs() const { return recordMs_; }
  QString playingId() const { return QString(); }
  QString toast() const { return toast_; }
  bool serverConfigured() const { return serverConfigured_; }
  QString serverUrl() const { return serverUrl_; }
  QString serverAddress() const { return serverAddress_; }
  QString serverId() const { return serverId_; }
  QString serverFingerprint() const { return serverFingerprint_; }
  bool proxyEnabled() const { return proxyEnabled_; }
  QString proxyHost() const { return proxyHost_; }
  int proxyPort() const { return proxyPort_; }
  QString proxyUsername() const { return proxyUsername_; }
  bool proxyPasswordSet() const { return proxyPasswordSet_; }
  QString serverError() const { return serverError_; }
  QString proxyError() const { return proxyError_; }
  QVariantMap probe() const { return probe_; }
  QVariantMap connTest() const { return connTest_; }

  // Account, pages and onboarding
  Q_INVOKABLE void dismissDeviceAlert();
  Q_INVOKABLE void goRegister();
  Q_INVOKABLE void goLogin();
  Q_INVOKABLE void goWelcome();
  Q_INVOKABLE void checkUsername(QString username);
  Q_INVOKABLE void submitRegister(QString username, bool confirmSaved);
  Q_INVOKABLE void submitLogin(QString username, QString passphrase);
  Q_INVOKABLE void submitPassword(QString password, QString confirm);
  Q_INVOKABLE void unlock(QString password);
  Q_INVOKABLE void lock();
  Q_INVOKABLE void relogin();
  Q_INVOKABLE void addEntropyKey(int key, QString text);
  Q_INVOKABLE void resetAccount();
  // Conversations, sheets and groups
  Q_INVOKABLE void openConversation(QString convId);
  Q_INVOKABLE void showNewChat();
  Q_INVOKABLE void searchUsers(QString query);
  Q_INVOKABLE void showNewGroup();
  Q_INVOKABLE void showDevices();
  Q_INVOKABLE void closeSubPage();
  Q_INVOKABLE void startDirect(QString username);
  Q_INVOKABLE void createGroup(QString name, QString membersCsv);
  Q_INVOKABLE void sendText(QString text);
  Q_INVOKABLE void addMember(QString username);
  Q_INVOKABLE void removeMember(QString username);
  Q_INVOKABLE void leaveGroup();
  Q_INVOKABLE void deleteConversation(QString convId);
  Q_INVOKABLE void removeDevice(QString deviceId, QString passphrase);
  // Calls and security
  Q_INVOKABLE void startCall();
  Q_INVOKABLE void acceptCall();
  Q_INVOKABLE void rejectCall();
  Q_INVOKABLE void hangup();
  Q_INVOKABLE void setMute(bool muted);
  Q_INVOKABLE void dismissCall();
  Q_INVOKABLE void getSecurity(QString username);
  Q_INVOKABLE void loadFingerprint(QString username);
  Q_INVOKABLE void verifyIdentity(QString username, QString fingerprint);
  Q_INVOKABLE void setRequireVerified(bool enabled);
  Q_INVOKABLE void approveHistory(QString deviceId, QString fingerprint);
  // Settings, messages, media and files
  Q_INVOKABLE void showSettings();
  Q_INVOKABLE void quitApp();
  Q_INVOKABLE void markCurrentRead();
  Q_INVOKABLE void sendSticker(QString stickerId, QString emoji);
  Q_INVOKABLE void sendFile(QUrl url, bool asImage);
  Q_INVOKABLE void sendFilePath(QString path, bool asImage);
  Q_INVOKABLE void downloadAttachment(QString msgId);
  Q_INVOKABLE void saveAttachment(QString msgId, QUrl target);
  Q_INVOKABLE void startRecording();
  Q_INVOKABLE void stopRecording(bool send);
  Q_INVOKABLE void playVoice(QString msgId);
  Q_INVOKABLE void stopVoice();
  Q_INVOKABLE void searchMessages(QString query);
  Q_INVOKABLE void clearSearch();
  Q_INVOKABLE void setAvatarCropped(QUrl url, double x, double y, double w, double h);
  Q_INVOKABLE QUrl localFileUrl(QString path) const;
  Q_INVOKABLE void removeAvatar();
  Q_INVOKABLE void setReadReceipts(bool on);
  Q_INVOKABLE void setPresenceVisible(bool on);
  Q_INVOKABLE void composerEdited(QString text);
  Q_INVOKABLE void changeUnlockPassword(QString oldPw, QString newPw, QString confirm);
  Q_INVOKABLE void copyText(QString text);
  Q_INVOKABLE void copyImage(QString msgId);
  Q_INVOKABLE void revokeMessage(QString msgId);
  Q_INVOKABLE quint64 avatarVersion(QString username) const;
  // Server and proxy
  Q_INVOKABLE void goServer(QString then);
  Q_INVOKABLE void probeServer(QString address);
  Q_INVOKABLE void confirmServer();
  Q_INVOKABLE void cancelProbe();
  Q_INVOKABLE void refreshServer();
  Q_INVOKABLE void saveProxy(bool enabled, QString host, int port, QString username, QString password,
                             bool keepPassword);
  Q_INVOKABLE void setProxyDialogOpen(bool open);
  Q_INVOKABLE void testConnectivity(QString address);
  Q_INVOKABLE bool checkServerAddress(QString address);

  // Called once by the program after the main screen loaded: asks for the status that picks the first page.
  void start();
  // Restarts the idle lock with a new interval; zero or negative is ignored.
  void setIdleLockMs(int ms);
  // Sets the notice; a non-empty one is cleared 3 s after it was last set.
  void setToast(const QString& text);
  // Fetches picture bytes for the image provider (main thread only).
  void fetchMedia(const QString& kind, const QStringList& args, std::function<void(QByteArray)> done);
  // Records a user's avatar version (the own one for the own username).
  void noteAvatar(const QString& username, quint64 version);

  // The text shown for a failed result (the core's own text goes to the log), and the fixed text for a
  // changed server identity.
  static QString errorText(const Result& result);
  static QString failureText(quorl::api::v1::ApiError code, const std::string& message);
  static QString serverIdentityChangedText();
  // "0a1b2c..." -> "0A1B 2C..." (groups of 4, upper case, single blanks).
  static QString formatFingerprint(const QString& hex);
  static QVariantMap portCheckToMap(const quorl::api::v1::PortCheck& check);

  // How quitting ends the program (QCoreApplication::quit unless replaced, for tests).
  void setQuitHandler(std::function<void()> quit) { quit_ = std::move(quit); }
  const QTimer& idleTimer() const { return idleTimer_; }
  const QTimer& toastTimer() const { return toastTimer_; }
  // Requests sent and not yet answered.
  int pendingRequests() const { return static_cast<int>(pending_.size()); }

  bool eventFilter(QObject* watched, QEvent* event) override;

 Q_SIGNALS:
  void pageChanged();
  void usernameChanged();
  void busyChanged();
  void connectedChanged();
  void syncStatusChanged();
  void insecureStoreChanged();
  void deviceAlertChanged();
  void generatedPassphraseChanged();
  void entropyCountChanged();
  void welcomeErrorChanged();
  void loginUsernameChanged();
  void registerErrorChanged();
  void usernameCheckChanged();
  void loginErrorChanged();
  void setpwErrorChanged();
  void unlockErrorChanged();
  void unlockRemainingChanged();
  void serverChanged();
  void serverErrorChanged();
  void proxyErrorChanged();
  void probeChanged();
  void connTestChanged();
  void proxySaved();
  void currentConvChanged();
  void currentGroupChanged();
  void subPageChanged();
  void newchatErrorChanged();
  void newchatSuggestionsChanged();
  void newgroupErrorChanged();
  void chatErrorChanged();
  void devicesErrorChanged();
  void mainErrorChanged();
  void callChanged();
  void groupCallsChanged();
  void sendFailed(QString convId, QString text);
  void searchChanged();
  void profileChanged();
  void presenceChanged();
  void typingChanged();
  void settingsChanged();
  void securityChanged();
  void fingerprintsChanged();
  void recordingChanged();
  void playingChanged();
  void toastChanged();

 private:
  using Signal = void (AppController::*)();
  static constexpr int kEntropyTarget = 40;
  enum class PendingMode { None, Register, Login };

  struct PendingCall {
    ResultHandler callback;
    bool busy = false;
  };

  // Requests and results. `send` overwrites the command's secret fields once it is handed over.
  void send(Command& cmd, ResultHandler callback, bool busy, bool side = false);
  void onResult(quint64 id, const Result& result);
  void onEvent(const Event& event);

  // Stores a text property and emits its signal when it changed.
  void setText(QString& member, const QString& value, Signal changed);
  void setFlag(bool& member, bool value, Signal changed);

  // Pages and the lock flow.
  void setPage(const QString& page);
  void enterMain();
  void leaveMain();
  void setSubPage(const QString& subPage);
  void applyState(quorl::api::v1::AppState state);
  void onStartupStatus(const Result& result);
  void refreshUsername();
  void sendResetAccount();
  void onResetAccountSucceeded();
  void setUnlockRemaining(int remaining);
  void setUsername(const QString& name);

  // Registration and login.
  void clearPendingSecrets();
  void clearEntropy();
  void setGeneratedPassphrase(const QString& text);
  void runUsernameCheck();
  void resetUsernameCheck();
  void onRegisterOrLoginResult(PendingMode mode, const Result& result);

  // Errors.
  void routeErrorEvent(const quorl::api::v1::ErrorEvent& event);
  void onDeviceAdded(const quorl::api::v1::DeviceAdded& event);
  void setAccountError(const QString& text);
  void setMainError(const QString& text);
  void setChatError(const QString& text);
  void setSettingsError(const QString& text);

  // Server and proxy.
  void applyServerInfo(const quorl::api::v1::ServerInfo& info);

  // Conversations and chats.
  void closeConversation();
  void refreshConversations();
  void onMessagesLoaded(const QString& convId, const Result& result);
  void discardRecording();

  // Typing, presence and read marking.
  void scheduleMarkRead();
  void setPeerTyping(const QString& convId, bool typing);
  void pruneTyping();
  void refreshPresence();

  // User search.
  void runUserSearch();
  void setNewchatSuggestions(const QVariantList& list);

  // Settings page.
  void refreshSettings();
  void resetP6();

  // Groups and calls.
  void applyGroup(const quorl::api::v1::GroupInfo& group);
  void refreshGroup();
  void applyCall(const quorl::api::v1::CallInfo& info, const QString& reason);
  void clearCall();
  void setCallError(const QString& text);

  CoreClient* core_;
  QHash<quint64, PendingCall> pending_;
  int busyCount_ = 0;
  std::function<void()> quit_;

  // Account, pages and onboarding.
  QString page_ = QStringLiteral("welcome");
  QString username_;
  bool connected_ = false;
  QString syncStatus_;
  bool insecureStore_ = false;
  QString deviceAlert_;
  QString generatedPassphrase_;
  int entropyCount_ = 0;
  quorl::base::SecretBytes entropy_;  // key-press records, zeroed when they go
  bool entropyRequested_ = false;
  QElapsedTimer entropyClock_;
  QString welcomeError_;
  QString loginUsername_;
  QString usernameCandidate_;
  quint64 usernameCheckGeneration_ = 0;
  bool usernameCheckInFlight_ = false;
  bool usernameAvailable_ = false;
  bool usernameChecking_ = false;
  QString usernameError_;
  QString registerError_;
  QString loginError_;
  QString setpwError_;
  QString unlockError_;
  int unlockRemaining_ = -1;
  PendingMode pendingMode_ = PendingMode::None;
  QString pendingUsername_;
  QString pendingPassphrase_;

  // Errors.
  QString accountError_;
  QString mainPageError_;
  QString pendingMainError_;

  // The open conversation and the sheets.
  QString currentConvId_;
  QString currentTitle_;
  QString currentKind_;
  bool currentGroupActive_ = true;
  bool currentIsCreator_ = false;
  QString subPage_;
  quint64 subPageGeneration_ = 0;
  QString newchatError_;
  QVariantList newchatSuggestions_;
  QString userSearchQuery_;
  QString userSearchSheet_;
  quint64 userSearchGeneration_ = 0;
  QString newgroupError_;
  QString chatError_;
  QString devicesError_;
  bool searching_ = false;
  QString searchQuery_;
  quint64 searchGeneration_ = 0;

  // Calls.
  QString callId_;
  QString callState_;
  QString callCaller_;
  bool callGroup_ = false;
  bool callMuted_ = false;
  QString callReason_;
  QString callError_;
  QSet<QString> groupCalls_;
  QSet<QString> endedCalls_;

  // Avatars, presence, typing.
  quint64 myAvatarVersion_ = 0;
  int avatarRevision_ = 0;
  QHash<QString, quint64> avatarVersions_;
  QString currentPresence_;
  QHash<QString, qint64> peerTyping_;
  QElapsedTimer typingClock_;

  // Security and settings.
  QString securityInfo_;
  bool requireVerified_ = false;
  QString securityMessage_;
  QVariantMap fingerprints_;
  bool readReceipts_ = true;
  bool presenceVisible_ = true;
  QString settingsError_;
  QString settingsSaved_;
  bool quitRequested_ = false;

  // Voice notes and notices.
  int recordMs_ = 0;
  QString recordingConvId_;
  QString toast_;

  // Server and proxy.
  bool serverConfigured_ = false;
  QString serverUrl_;
  QString serverAddress_;
  QString serverId_;
  QString serverFingerprint_;
  bool proxyEnabled_ = false;
  QString proxyHost_;
  int proxyPort_ = 0;
  QString proxyUsername_;
  bool proxyPasswordSet_ = false;
  QString serverError_;
  QString proxyError_;
  QVariantMap probe_;
  quorl::api::v1::ServerProbeResult probeResult_;
  QString serverThen_;
  bool proxyDialogOpen_ = false;
  QVariantMap connTest_;
  quint64 connTestGeneration_ = 0;

  // Child objects, deleted with the controller.
  ConversationModel* convModel_;
  MessageModel* msgModel_;
  DeviceModel* deviceModel_;
  MemberModel* memberModel_;
  ParticipantModel* participants_;
  MessageModel* searchModel_;

  QTimer idleTimer_;
  QTimer presenceTimer_;
  QTimer usernameCheckTimer_;
  QTimer userSearchTimer_;
  QTimer markReadTimer_;
  QTimer typingTimer_;
  QTimer toastTimer_;
};
