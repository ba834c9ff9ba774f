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
#include <QPointer>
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
#include "desktop/pages.h"

class CoreClient;
class ConversationModel;
class MessageModel;
class DeviceModel;
class MemberModel;
class ParticipantModel;
class VoiceRecorder;
class VoicePlayer;
class CallAudio;
class QFileDialog;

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
  Q_PROPERTY(int searchIndexPercent READ searchIndexPercent NOTIFY searchIndexPercentChanged)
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
  // Whether securityMessage confirms a change ("Saved", an approval) rather than reporting a failure.
  Q_PROPERTY(bool securityConfirmed READ securityConfirmed NOTIFY securityChanged)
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
  QString page() const { return quorl::desktop::pageName(account_.page); }
  QString username() const { return account_.username; }
  bool busy() const { return busyCount_ > 0; }
  bool connected() const { return account_.connected; }
  QString syncStatus() const { return account_.syncStatus; }
  bool insecureStore() const { return account_.insecureStore; }
  QString deviceAlert() const { return account_.deviceAlert; }
  QString generatedPassphrase() const { return account_.generatedPassphrase; }
  int entropyCount() const { return account_.entropyCount; }
  int entropyTarget() const { return kEntropyTarget; }
  QString welcomeError() const { return account_.welcomeError; }
  QString loginUsername() const { return account_.loginUsername; }
  bool usernameAvailable() const { return account_.usernameAvailable; }
  bool usernameChecking() const { return account_.usernameChecking; }
  QString usernameError() const { return account_.usernameError; }
  QString registerError() const { return account_.registerError; }
  QString loginError() const { return account_.loginError; }
  QString setpwError() const { return account_.setpwError; }
  QString unlockError() const { return account_.unlockError; }
  int unlockRemaining() const { return account_.unlockRemaining; }
  // How far the unlock under way has indexed the stored messages for search, 0 to 100; -1 when it is not.
  int searchIndexPercent() const { return account_.searchIndexPercent; }
  QObject* convModel() const;
  QObject* msgModel() const;
  QObject* deviceModel() const;
  QObject* memberModel() const;
  QString currentConvId() const { return chats_.currentConvId; }
  QString currentTitle() const { return chats_.currentTitle; }
  QString currentKind() const { return chats_.currentKind; }
  bool currentGroupActive() const { return chats_.currentGroupActive; }
  bool currentIsCreator() const { return chats_.currentIsCreator; }
  QString subPage() const { return quorl::desktop::subPageName(chats_.subPage); }
  QString newchatError() const { return chats_.newchatError; }
  QVariantList newchatSuggestions() const { return chats_.newchatSuggestions; }
  QString newgroupError() const { return chats_.newgroupError; }
  QString chatError() const { return chats_.chatError; }
  QString devicesError() const { return chats_.devicesError; }
  QString mainError() const;
  QString callState() const { return calls_.state; }
  QString callCaller() const { return calls_.caller; }
  bool callGroup() const { return calls_.group; }
  bool callLive() const;
  bool callMuted() const { return calls_.muted; }
  QString callReason() const { return calls_.reason; }
  QString callError() const { return calls_.error; }
  QObject* callParticipants() const;
  bool currentGroupCall() const;
  bool testBuild() const { return testBuild_; }
  QObject* searchModel() const;
  bool searching() const { return chats_.searching; }
  QString searchQuery() const { return chats_.searchQuery; }
  quint64 myAvatarVersion() const { return chats_.myAvatarVersion; }
  int avatarRevision() const { return chats_.avatarRevision; }
  QString currentPresence() const { return chats_.currentPresence; }
  QStringList typingConvs() const { return chats_.peerTyping.keys(); }
  quint64 currentAvatarVersion() const;
  QString securityInfo() const { return settings_.securityInfo; }
  bool requireVerified() const { return settings_.requireVerified; }
  QString securityMessage() const { return settings_.securityMessage; }
  bool securityConfirmed() const { return settings_.securityConfirmed; }
  QVariantMap fingerprints() const { return settings_.fingerprints; }
  bool readReceipts() const { return settings_.readReceipts; }
  bool presenceVisible() const { return settings_.presenceVisible; }
  QString settingsError() const { return settings_.error; }
  QString settingsSaved() const { return settings_.saved; }
  bool recording() const;
  int recordMs() const { return chats_.recordMs; }
  QString playingId() const;
  QString toast() const { return toast_; }
  bool serverConfigured() const { return server_.configured; }
  QString serverUrl() const { return server_.url; }
  QString serverAddress() const { return server_.address; }
  QString serverId() const { return server_.id; }
  QString serverFingerprint() const { return server_.fingerprint; }
  bool proxyEnabled() const { return server_.proxyEnabled; }
  QString proxyHost() const { return server_.proxyHost; }
  int proxyPort() const { return server_.proxyPort; }
  QString proxyUsername() const { return server_.proxyUsername; }
  bool proxyPasswordSet() const { return server_.proxyPasswordSet; }
  QString serverError() const { return server_.error; }
  QString proxyError() const { return server_.proxyError; }
  QVariantMap probe() const { return server_.probe; }
  QVariantMap connTest() const { return server_.connTest; }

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
  // Asks where to save, then saves there. The dialog proposes fileName (the message's own name when empty),
  // made safe for a folder, and adds the file type's suffix to a name typed without one.
  Q_INVOKABLE void saveAttachmentAs(QString msgId, QString fileName);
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

  // The text shown for a failed result: a fixed text for the few kinds whose own text says enough, otherwise
  // the core's message (translated where the catalogue knows it), or "error N" without one; and the fixed text
  // for a changed server identity.
  static QString errorText(const Result& result);
  // An identity code's first sixteen characters in groups of four.
  static QString shortCode(const QString& code);
  static QString failureText(quorl::api::v1::ApiError code, const std::string& message);
  static QString serverIdentityChangedText();
  // The new-group sheet's member text: split at commas, trimmed, empty pieces and repeats dropped, first
  // occurrences in order.
  static QStringList parseMembers(const QString& membersCsv);
  // "0a1b2c..." -> "0A1B 2C..." (groups of 4, upper case, single blanks).
  static QString formatFingerprint(const QString& hex);
  static QVariantMap portCheckToMap(const quorl::api::v1::PortCheck& check);

  // Test-only programs turn on the screens' test aids; set before the screens load, never changed after.
  void setTestBuild(bool on) { testBuild_ = on; }
  // How quitting ends the program (QCoreApplication::quit unless replaced, for tests).
  void setQuitHandler(std::function<void()> quit) { quit_ = std::move(quit); }
  // Ends the program at once, as a termination signal asks. Quitting ends every event loop, a question's too,
  // and Qt's save dialog takes a question ended without an answer as consent (to delete a file): its questions
  // get their refusal first.
  void quitNow();
  const QTimer& idleTimer() const { return idleTimer_; }
  // The microphone and speaker of the current call (tests put other endpoints into it).
  CallAudio* callAudio() const { return callAudio_; }
  const QTimer& toastTimer() const { return toastTimer_; }
  // The voice-note recorder and player (tests give the recorder a source of their own).
  VoiceRecorder* voiceRecorder() const { return recorder_; }
  VoicePlayer* voicePlayer() const { return player_; }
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
  void searchIndexPercentChanged();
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
  void refreshDevices();
  // Sends a command answered with a new conversation (a direct chat or a group) and opens it, unless the person
  // has left the sheet meanwhile; a failure goes to the sheet's error line.
  void sendOpeningConversation(Command& cmd, QString& error, Signal errorChanged);
  void onResult(quint64 id, const Result& result);
  void onEvent(const Event& event);

  // Stores a text property and emits its signal when it changed.
  void setText(QString& member, const QString& value, Signal changed);
  void setFlag(bool& member, bool value, Signal changed);

  // Pages and the lock flow.
  void setPage(quorl::desktop::Page page);
  void enterMain();
  void leaveMain();
  // The current visit of the main page, or 0 when another page is up; see AccountState::mainVisit.
  quint64 mainVisit() const;
  bool onMainVisit(quint64 visit) const { return visit != 0 && visit == mainVisit(); }
  void setSubPage(quorl::desktop::SubPage subPage);
  void applyState(quorl::api::v1::AppState state);
  void onStartupStatus(const Result& result);
  void askRemainingAttempts();
  void refreshUsername();
  void sendResetAccount();
  void onResetAccountSucceeded();
  void setUnlockRemaining(int remaining);
  void setSearchIndexPercent(int percent);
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
  void showServerPage(quorl::desktop::Page then);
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

  // Settings page and the own avatar.
  void refreshSettings();
  // Saves both account settings; `saved` sees the stored values, a refusal goes to the settings error.
  void saveSettings(bool readReceipts, bool presenceVisible,
                    const std::function<void(const quorl::api::v1::Settings&)>& saved);
  void sendAvatar(Command& cmd);

  // Attachments and voice notes.
  void sendAttachmentCommand(Command& cmd);
  void closeSaveDialog();
  void wireVoiceNotes();
  void resetP6();

  // Groups and calls.
  void applyGroup(const quorl::api::v1::GroupInfo& group);
  void refreshGroup();
  void sendGroupCommand(const Command& command);
  void setCurrentGroup(bool active, bool creator);
  bool groupOpen() const;
  void applyCall(const quorl::api::v1::CallInfo& info, const QString& reason);
  void clearCall();
  void setCallError(const QString& text);
  // Starts the call audio when the call became live, stops it when it no longer is.
  void syncCallAudio();
  void restartIdleAfterCall();
  // Sends a command for the current call whose success shows as an event; a failure goes to the call error.
  void sendCallCommand(const std::function<void(Command&, const std::string&)>& fill);

  // The controller's state, one group per topic. Each group holds what its part of the screens shows and
  // the bookkeeping behind it (request generations that let a late answer be dropped, timers' clocks).

  // Account, pages, onboarding and the lock flow.
  struct AccountState {
    quorl::desktop::Page page = quorl::desktop::Page::Welcome;
    QString username;
    bool connected = false;
    QString syncStatus;
    bool insecureStore = false;
    QString deviceAlert;
    QString generatedPassphrase;
    int entropyCount = 0;
    quorl::base::SecretBytes entropy;  // key-press records, zeroed when they go
    bool entropyRequested = false;
    QElapsedTimer entropyClock;
    QString welcomeError;
    QString loginUsername;
    QString usernameCandidate;
    quint64 usernameCheckGeneration = 0;
    bool usernameCheckInFlight = false;
    bool usernameAvailable = false;
    bool usernameChecking = false;
    QString usernameError;
    QString registerError;
    QString loginError;
    QString setpwError;
    QString unlockError;
    int unlockRemaining = -1;
    int searchIndexPercent = -1;
    PendingMode pendingMode = PendingMode::None;
    QString pendingUsername;
    QString pendingPassphrase;
    QString error;  // the account error, shown on whichever account page is up
    // Counts the times the main page was left: an answer carrying decrypted content (a picture for the screens
    // or the clipboard) is used only on the same visit of the main page that asked for it.
    quint64 mainVisit = 0;
  };

  // The main page: the open conversation, its sheets, search, avatars, presence, typing and voice notes.
  struct ChatsState {
    QString mainError;
    QString pendingMainError;  // shown once the main page comes up
    QString currentConvId;
    QString currentTitle;
    QString currentKind;
    bool currentGroupActive = true;
    bool currentIsCreator = false;
    quorl::desktop::SubPage subPage = quorl::desktop::SubPage::None;
    quint64 subPageGeneration = 0;
    QString newchatError;
    QVariantList newchatSuggestions;
    QString userSearchQuery;
    quorl::desktop::SubPage userSearchSheet = quorl::desktop::SubPage::None;
    quint64 userSearchGeneration = 0;
    QString newgroupError;
    QString chatError;
    QString devicesError;
    bool searching = false;
    QString searchQuery;
    quint64 searchGeneration = 0;
    quint64 myAvatarVersion = 0;
    int avatarRevision = 0;
    QHash<QString, quint64> avatarVersions;
    QString currentPresence;
    QHash<QString, qint64> peerTyping;
    QElapsedTimer typingClock;
    int recordMs = 0;
    QString recordingConvId;
  };

  // The call on screen and the conversations with a group call going on.
  struct CallsState {
    QString id;
    QString state;
    QString caller;
    bool group = false;
    bool muted = false;
    QString reason;
    QString error;
    QSet<QString> groupCalls;
    QSet<QString> ended;
  };

  // Security and settings.
  struct SettingsState {
    QString securityInfo;
    bool requireVerified = false;
    QString securityMessage;
    bool securityConfirmed = false;
    QVariantMap fingerprints;
    bool readReceipts = true;
    bool presenceVisible = true;
    QString error;
    QString saved;
    bool quitRequested = false;
  };

  // Server and proxy.
  struct ServerState {
    bool configured = false;
    QString url;
    QString address;
    QString id;
    QString fingerprint;
    bool proxyEnabled = false;
    QString proxyHost;
    int proxyPort = 0;
    QString proxyUsername;
    bool proxyPasswordSet = false;
    QString error;
    QString proxyError;
    QVariantMap probe;
    quorl::api::v1::ServerProbeResult probeResult;
    quorl::desktop::Page then = quorl::desktop::Page::Welcome;  // the page after a confirmed server
    bool proxyDialogOpen = false;
    QVariantMap connTest;
    quint64 connTestGeneration = 0;
  };

  CoreClient* core_;
  QHash<quint64, PendingCall> pending_;
  int busyCount_ = 0;
  std::function<void()> quit_;
  bool testBuild_ = false;

  AccountState account_;
  ChatsState chats_;
  CallsState calls_;
  SettingsState settings_;
  ServerState server_;
  QString toast_;

  // Child objects, deleted with the controller.
  ConversationModel* convModel_;
  MessageModel* msgModel_;
  DeviceModel* deviceModel_;
  MemberModel* memberModel_;
  ParticipantModel* participants_;
  MessageModel* searchModel_;
  VoiceRecorder* recorder_;
  VoicePlayer* player_;
  CallAudio* callAudio_;
  // The open save dialog, a window of its own: it names a received file, so it goes with the main page.
  QPointer<QFileDialog> saveDialog_;

  QTimer idleTimer_;
  QTimer presenceTimer_;
  QTimer usernameCheckTimer_;
  QTimer userSearchTimer_;
  QTimer markReadTimer_;
  QTimer typingTimer_;
  QTimer toastTimer_;
};
