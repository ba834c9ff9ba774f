// After a lock, nothing a person sent or received stays readable in the process: avatars and voice notes,
// each through the exported functions as the program drives them, each device in a process of its own so
// that a copy found is the device's own. A device runs as this same test program started again with the role's
// entry alone; it reports to the parent on a pipe.

#include <chrono>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "core/base/testing/memory_scan.h"
#include "core/duro/testlib.h"

namespace {

using namespace quorl::duro::testing;
using quorl::base::testing::Needle;
using quorl::base::testing::occurrencesInMemory;

// The device's end of the pipes: it reports on kReportFd and takes the parent's word on kWordFd.
constexpr int kReportFd = 3;
constexpr int kWordFd = 4;
constexpr char kRoleEnv[] = "QUORL_LOCKSCAN_ROLE";
constexpr char kServerEnv[] = "QUORL_LOCKSCAN_SERVER";

constexpr size_t kAvatarBytes = 16000;
// One second of sound and 500 samples: the last 20 ms frame holds sound and padding.
constexpr size_t kVoiceSamples = 48500;
constexpr size_t kSlice = 64;
// Bytes of the last frame's real sound, before and after encoding: the frame and packet buffers last filled.
constexpr size_t kLastFrameByte = 96200;

uint64_t avatarSeed(const std::string& user) { return user == "alice" ? 101 : 102; }
uint64_t voiceSeed(const std::string& user) { return user == "alice" ? 201 : 202; }

// Slices of a byte string that the device handed over or was handed: one from the middle, one from its end.
std::vector<Needle> seededSlices(uint64_t seed, size_t size, size_t tail) {
  return {Needle::bytes(seed, size / 2, kSlice), Needle::bytes(seed, tail, kSlice)};
}
std::vector<Needle> answerSlices(const std::string& bytes, size_t tail) {
  return {Needle::of(bytes.data() + bytes.size() / 2, kSlice), Needle::of(bytes.data() + tail, kSlice)};
}
size_t found(const std::vector<Needle>& slices) {
  size_t n = 0;
  for (size_t c : occurrencesInMemory(slices)) n += c;
  return n;
}

// ---- the device's side ----

void report(const std::string& line) {
  const std::string l = line + "\n";
  ASSERT_EQ(::write(kReportFd, l.data(), l.size()), static_cast<ssize_t>(l.size()));
}

std::string awaitWord() {
  std::string line;
  char c;
  while (::read(kWordFd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

constexpr auto kEventWait = std::chrono::seconds(120);

// Registers, then (once the parent says both are there) sets its avatar and sends a voice note to the peer,
// takes the peer's through the exports, locks, and after five seconds counts what is left of each.
void runDevice(const std::string& self, const std::string& peer, const std::string& serverAddress) {
  Device d;
  ASSERT_GT(d.handle, 0);
  auto probe = d.call([&](v1::Command& c) { c.mutable_probe_server()->set_address(serverAddress); });
  ASSERT_EQ(probe.error(), v1::API_OK) << probe.error_message();
  ASSERT_EQ(d.call([&](v1::Command& c) {
               c.mutable_confirm_server()->set_url(probe.server_probe().url());
               c.mutable_confirm_server()->set_server_id(probe.server_probe().server_id());
               c.mutable_confirm_server()->set_cert_sha256(probe.server_probe().cert_sha256());
             }).error(),
            v1::API_OK);
  const std::string phrase = d.call([](v1::Command& c) { c.mutable_generate_passphrase(); }).passphrase().passphrase();
  ASSERT_EQ(d.onboard(true, self, phrase, self + "-pass-1").error(), v1::API_OK);
  ASSERT_TRUE(d.waitConnected());
  report("registered");
  ASSERT_EQ(awaitWord(), "go");

  ASSERT_EQ(d.call([&](v1::Command& c) { c.mutable_start_direct()->set_username(peer); }).error(), v1::API_OK);
  const Needle avatar = Needle::bytes(avatarSeed(self), 0, kAvatarBytes);
  ASSERT_EQ(callWiped(d,
                      [&](v1::Command& c) {
                        std::string* jpeg = c.mutable_set_avatar()->mutable_jpeg();
                        jpeg->resize(avatar.size());
                        avatar.fill(jpeg->data());
                      }),
            v1::API_OK);
  const Needle pcm = Needle::bytes(voiceSeed(self), 0, kVoiceSamples * 2);
  std::string sentId;
  ASSERT_EQ(callWiped(
                d,
                [&](v1::Command& c) {
                  c.mutable_send_voice()->set_conv_id(peer);
                  std::string* bytes = c.mutable_send_voice()->mutable_pcm();
                  bytes->resize(pcm.size());
                  pcm.fill(bytes->data());
                },
                [&](const v1::Result& r) { sentId = r.message().msg_id(); }),
            v1::API_OK);
  ASSERT_FALSE(sentId.empty());
  EXPECT_TRUE(d.events.waitFor(
      [&](const v1::Event& ev) {
        return ev.has_message_updated() && ev.message_updated().message().msg_id() == sentId &&
               ev.message_updated().message().status() == v1::STATUS_SENT;
      },
      kEventWait))
      << "the voice note was not sent";

  std::string receivedId;
  ASSERT_TRUE(d.events.waitFor(
      [&](const v1::Event& ev) {
        if (!ev.has_message_added() || ev.message_added().message().kind() != v1::MSG_VOICE ||
            ev.message_added().message().mine()) {
          return false;
        }
        receivedId = ev.message_added().message().msg_id();
        return true;
      },
      kEventWait))
      << "no voice note came";
  ASSERT_TRUE(d.events.waitFor(
      [&](const v1::Event& ev) {
        return ev.has_message_updated() && ev.message_updated().message().msg_id() == receivedId &&
               ev.message_updated().message().attachment().downloaded();
      },
      kEventWait))
      << "the voice note was not downloaded";
  ASSERT_TRUE(d.events.waitFor(
      [&](const v1::Event& ev) { return ev.has_profile_updated() && ev.profile_updated().username() == peer; },
      kEventWait))
      << "no avatar came";

  // Each of the bytes the device handed over or was handed, read through the exports as the program reads them;
  // while an answer is held, the scan must see it.
  const Needle peerAvatar = Needle::bytes(avatarSeed(peer), 0, kAvatarBytes);
  const std::vector<Needle> ownAvatarSlices = seededSlices(avatarSeed(self), kAvatarBytes, kAvatarBytes - kSlice);
  const std::vector<Needle> peerAvatarSlices = seededSlices(avatarSeed(peer), kAvatarBytes, kAvatarBytes - kSlice);
  const std::vector<Needle> sentSoundSlices = seededSlices(voiceSeed(self), kVoiceSamples * 2, kLastFrameByte);
  struct AvatarRead {
    std::string username;  // empty: the own
    const Needle* whole;
    const std::vector<Needle>* slices;
  };
  for (const AvatarRead& a : {AvatarRead{"", &avatar, &ownAvatarSlices}, AvatarRead{peer, &peerAvatar, &peerAvatarSlices}}) {
    ASSERT_EQ(callWiped(
                  d, [&](v1::Command& c) { c.mutable_get_avatar()->set_username(a.username); },
                  [&](const v1::Result& r) {
                    EXPECT_TRUE(a.whole->equals(r.avatar().jpeg().data(), r.avatar().jpeg().size()));
                    EXPECT_GE(found(*a.slices), a.slices->size()) << "the scan does not see the avatar handed over";
                  }),
              v1::API_OK);
  }
  std::vector<Needle> sentNoteSlices, receivedNoteSlices, decodedSlices;
  struct NoteRead {
    const std::string* id;
    std::vector<Needle>* slices;
  };
  for (const NoteRead& n : {NoteRead{&sentId, &sentNoteSlices}, NoteRead{&receivedId, &receivedNoteSlices}}) {
    ASSERT_EQ(callWiped(
                  d, [&](v1::Command& c) { c.mutable_get_attachment()->set_msg_id(*n.id); },
                  [&](const v1::Result& r) {
                    const std::string& note = r.attachment().data();
                    ASSERT_GT(note.size(), 2 * kSlice);
                    *n.slices = answerSlices(note, note.size() - kSlice);
                    EXPECT_GE(found(*n.slices), n.slices->size()) << "the scan does not see the note handed over";
                  }),
              v1::API_OK);
  }
  ASSERT_EQ(callWiped(
                d, [&](v1::Command& c) { c.mutable_decode_voice()->set_msg_id(receivedId); },
                [&](const v1::Result& r) {
                  const std::string& sound = r.voice().pcm();
                  ASSERT_GE(sound.size(), kLastFrameByte + kSlice);
                  decodedSlices = answerSlices(sound, kLastFrameByte);
                  EXPECT_GE(found(decodedSlices), decodedSlices.size())
                      << "the scan does not see the sound handed over";
                }),
            v1::API_OK);

  // Controls: a text the test holds, and one it frees unwiped, which the scan must find after the lock.
  const Needle held = Needle::letters(301, kSlice);
  const Needle freed = Needle::letters(302, kSlice);
  std::string heldText(held.size(), '\0');
  held.fill(heldText.data());
  {
    auto* block = new char[4096];
    freed.fill(block + 1024);
    asm volatile("" : : "r"(block) : "memory");  // the bytes are written before the block goes
    delete[] block;
  }

  ASSERT_EQ(d.call([](v1::Command& c) { c.mutable_lock(); }).error(), v1::API_OK);
  ASSERT_TRUE(d.waitState(v1::STATE_LOCKED));
  std::this_thread::sleep_for(std::chrono::seconds(5));
  // One pass over the memory for every slice; each kind's count is the sum over its slices.
  const std::vector<std::pair<std::string, const std::vector<Needle>*>> kinds = {
      {"own_avatar", &ownAvatarSlices},   {"received_avatar", &peerAvatarSlices},
      {"sent_sound", &sentSoundSlices},   {"sent_note", &sentNoteSlices},
      {"received_note", &receivedNoteSlices}, {"decoded_sound", &decodedSlices}};
  std::vector<Needle> all = {held, freed};
  for (const auto& k : kinds) all.insert(all.end(), k.second->begin(), k.second->end());
  const std::vector<size_t> got = occurrencesInMemory(all);
  std::ostringstream counts;
  counts << "counts held_control=" << got[0] << " freed_control=" << got[1];
  size_t at = 2;
  for (const auto& k : kinds) {
    size_t sum = 0;
    for (size_t i = 0; i < k.second->size(); ++i) sum += got[at++];
    counts << " " << k.first << "=" << sum;
  }
  report(counts.str());
  quorl::base::secureZero(heldText);
}

// The role's entry: run only when the parent starts this program for it.
TEST(ExportsLockScan, DISABLED_OneDevice) {
  const char* role = std::getenv(kRoleEnv);
  const char* server = std::getenv(kServerEnv);
  ASSERT_TRUE(role && server);
  const std::string self = role;
  runDevice(self, self == "alice" ? "bob" : "alice", server);
}

// ---- the parent's side ----

// One device's process: this program with the role's entry alone, its output in a log file.
class DeviceProcess {
 public:
  DeviceProcess(const std::string& role, const std::string& serverAddress, const fs::path& log) : log_(log) {
    int reports[2], words[2];
    // Close-on-exec, so that the other device's process does not hold these ends; the copies made for this
    // process's own descriptors are inherited.
    if (::pipe2(reports, O_CLOEXEC) != 0 || ::pipe2(words, O_CLOEXEC) != 0) return;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kRoleEnv) + "=" + role);
    env.push_back(std::string(kServerEnv) + "=" + serverAddress);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string logPath = log.string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_adddup2(&fa, reports[1], kReportFd);
    posix_spawn_file_actions_adddup2(&fa, words[0], kWordFd);
    const char* argv[] = {self.c_str(), "--gtest_also_run_disabled_tests",
                          "--gtest_filter=ExportsLockScan.DISABLED_OneDevice", nullptr};
    if (posix_spawn(&pid_, self.c_str(), &fa, nullptr, const_cast<char**>(argv), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(reports[1]);
    ::close(words[0]);
    reports_ = reports[0];
    words_ = words[1];
  }
  ~DeviceProcess() {
    if (reports_ >= 0) ::close(reports_);
    if (words_ >= 0) ::close(words_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  // The next line the device reports, waiting at most `limit`; empty when none came.
  std::string next(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string line;
    char c;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{reports_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      if (::read(reports_, &c, 1) != 1) return {};
      if (c == '\n') return line;
      line += c;
    }
  }
  void say(const std::string& word) {
    const std::string l = word + "\n";
    EXPECT_EQ(::write(words_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // The exit code once the process has ended; -1 when it did not end normally.
  int finish() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  int reports_ = -1;
  int words_ = -1;
};

std::map<std::string, size_t> parseCounts(const std::string& line) {
  std::map<std::string, size_t> out;
  std::istringstream in(line);
  std::string word;
  in >> word;
  if (word != "counts") return out;
  while (in >> word) {
    const auto eq = word.find('=');
    if (eq != std::string::npos) out[word.substr(0, eq)] = std::stoul(word.substr(eq + 1));
  }
  return out;
}

// Own and received avatars, sent and received voice notes (as recorded, as carried and as decoded): none is
// left in a device's process five seconds after its lock, in freed memory included.
TEST(ExportsLockScan, AvatarsAndVoiceNotesAreGoneOnceLocked) {
  TempDir serverDir, logs;
  ServerProcess server(serverDir.path());
  ASSERT_FALSE(server.address.empty()) << "the stand-in server did not start";
  DeviceProcess alice("alice", server.address, logs.path() / "alice.log");
  DeviceProcess bob("bob", server.address, logs.path() / "bob.log");
  ASSERT_TRUE(alice.started() && bob.started());
  const auto step = std::chrono::seconds(300);
  for (DeviceProcess* d : {&alice, &bob}) ASSERT_EQ(d->next(step), "registered") << d->log();
  for (DeviceProcess* d : {&alice, &bob}) d->say("go");

  for (auto [name, d] : {std::pair{"alice", &alice}, std::pair{"bob", &bob}}) {
    SCOPED_TRACE(name);
    const std::string line = d->next(step);
    const int code = d->finish();
    ASSERT_EQ(code, 0) << d->log();
    std::cout << name << ": " << line << "\n";
    const auto counts = parseCounts(line);
    ASSERT_EQ(counts.size(), 8u) << line;
    EXPECT_GE(counts.at("held_control"), 1u) << "the scan does not see memory in use";
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed blocks as they were (but for their first bytes) for a while.
    EXPECT_GE(counts.at("freed_control"), 1u) << "the scan does not see freed memory";
#endif
    for (const char* kind :
         {"own_avatar", "received_avatar", "sent_sound", "sent_note", "received_note", "decoded_sound"}) {
      EXPECT_EQ(counts.at(kind), 0u) << kind;
    }
  }
}

}  // namespace
