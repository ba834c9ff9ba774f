#include "desktop/testing/fakecore/fakecore.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "desktop/core_abi.h"

namespace quorl::fakecore {
namespace {

// Minimal reader of the protobuf wire format: enough to find a message's fields.
class WireReader {
 public:
  explicit WireReader(const std::string& b) : p_(b.data()), end_(b.data() + b.size()) {}

  // Reads the next field; false at the end or on malformed input (then ok() is false).
  bool next(uint32_t& field, uint32_t& type, std::string& bytes) {
    if (p_ == end_) return false;
    uint64_t tag = 0;
    if (!varint(tag)) return fail();
    field = static_cast<uint32_t>(tag >> 3);
    type = static_cast<uint32_t>(tag & 7);
    if (field == 0) return fail();
    uint64_t v = 0;
    switch (type) {
      case 0:
        return varint(v) || fail();
      case 1:
        return skip(8) || fail();
      case 5:
        return skip(4) || fail();
      case 2: {
        if (!varint(v) || v > static_cast<uint64_t>(end_ - p_)) return fail();
        bytes.assign(p_, static_cast<size_t>(v));
        p_ += v;
        return true;
      }
      default:
        return fail();
    }
  }
  bool ok() const { return ok_; }

 private:
  bool varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && p_ != end_; shift += 7) {
      auto b = static_cast<uint8_t>(*p_++);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  bool skip(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) return false;
    p_ += n;
    return true;
  }
  bool fail() {
    ok_ = false;
    return false;
  }
  const char* p_;
  const char* end_;
  bool ok_ = true;
};

// The body case of a Command: the number of its last field (it carries one). nullopt when malformed.
std::optional<int> bodyCaseOf(const std::string& bytes) {
  WireReader r(bytes);
  uint32_t field = 0, type = 0;
  std::string ignored;
  int last = 0;
  while (r.next(field, type, ignored)) last = static_cast<int>(field);
  if (!r.ok()) return std::nullopt;
  return last;
}

std::optional<std::string> dataDirOf(const std::string& config) {
  WireReader r(config);
  uint32_t field = 0, type = 0;
  std::string bytes, dir;
  while (r.next(field, type, bytes)) {
    if (field == 1 && type == 2) dir = bytes;
  }
  if (!r.ok()) return std::nullopt;
  return dir;
}

// Result{status: StatusResult{state: STATE_NEEDS_ONBOARDING}}.
const std::string kNeedsOnboarding("\x52\x02\x08\x01", 4);
constexpr int kStatusCase = 1;

std::string threadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

bool tracing() {
  const char* v = std::getenv("QUORL_FAKECORE_TRACE");
  return v && std::strcmp(v, "1") == 0;
}

struct Handle {
  int64_t id = 0;
  int lockFd = -1;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> events;
  bool stopping = false;
  quorl_event_cb cb = nullptr;
  void* user = nullptr;
  std::thread dispatcher;
};

struct State {
  std::mutex mu;
  std::condition_variable cv;  // records, gates, deliveries
  std::map<int64_t, std::shared_ptr<Handle>> handles;
  int64_t nextId = 1;
  int64_t newest = 0;
  int64_t openCode = 0;
  std::map<int, std::deque<Reply>> queued;
  std::map<int, Reply> sticky;
  Handler handler;
  std::set<int> held;
  std::map<int, size_t> blocked;
  std::vector<Recorded> records;
  std::map<void*, size_t> buffers;  // result buffers not yet freed, with their lengths
  size_t dirtyFrees = 0;
  int64_t pushed = 0;
  std::vector<int16_t> pushedAudio;  // the latest samples, kAudioKept at most
  std::vector<int32_t> pulls;        // the count of each pull
  PullSource pullSource;
  size_t pendingEvents = 0;  // queued or being delivered, over all handles
  std::vector<std::string> trace;
};

State& state() {
  static State* s = new State;  // never destroyed: dispatcher threads may outlive static destruction order
  return *s;
}

void note(std::string line) {
  if (tracing()) std::fprintf(stderr, "fakecore: %s\n", line.c_str());
  state().trace.push_back(std::move(line));
}

void dispatch(std::shared_ptr<Handle> h) {
  State& s = state();
  for (;;) {
    std::string ev;
    quorl_event_cb cb = nullptr;
    void* user = nullptr;
    {
      std::unique_lock lock(h->mu);
      h->cv.wait(lock, [&] { return h->stopping || !h->events.empty(); });
      if (h->events.empty()) return;
      ev = std::move(h->events.front());
      h->events.pop_front();
      cb = h->cb;
      user = h->user;
    }
    if (cb) {
      auto len = static_cast<int32_t>(ev.size());
      auto* copy = static_cast<unsigned char*>(std::malloc(ev.empty() ? 1 : ev.size()));
      if (copy) {
        std::memcpy(copy, ev.data(), ev.size());
        quorl_invoke_cb(cb, copy, len, user);
        std::memset(copy, 0, ev.size());
        std::free(copy);
      }
    }
    std::lock_guard lock(s.mu);
    --s.pendingEvents;
    s.cv.notify_all();
  }
}

std::shared_ptr<Handle> find(int64_t id) {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto it = s.handles.find(id);
  return it == s.handles.end() ? nullptr : it->second;
}

Reply replyFor(int bodyCase, const std::string& cmd) {
  State& s = state();
  Handler handler;
  {
    std::lock_guard lock(s.mu);
    auto q = s.queued.find(bodyCase);
    if (q != s.queued.end() && !q->second.empty()) {
      Reply r = std::move(q->second.front());
      q->second.pop_front();
      return r;
    }
    auto st = s.sticky.find(bodyCase);
    if (st != s.sticky.end()) return st->second;
    handler = s.handler;
  }
  if (handler) return handler(bodyCase, cmd);
  Reply r;
  if (bodyCase == kStatusCase) r.bytes = kNeedsOnboarding;
  return r;
}

int64_t openHandle(const std::string& config) {
  State& s = state();
  {
    std::lock_guard lock(s.mu);
    if (const char* forced = std::getenv("QUORL_FAKECORE_OPEN_CODE")) return std::atoll(forced);
    if (s.openCode != 0) return s.openCode;
  }
  auto dir = dataDirOf(config);
  if (!dir || dir->empty()) return -1;
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec || ::chmod(dir->c_str(), 0700) != 0) return -2;
  int fd = ::open((*dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -2;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -3;
  }
  auto h = std::make_shared<Handle>();
  h->lockFd = fd;
  std::lock_guard lock(s.mu);
  h->id = s.nextId++;
  s.handles[h->id] = h;
  s.newest = h->id;
  h->dispatcher = std::thread(dispatch, h);
  return h->id;
}

}  // namespace

void reset() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.openCode = 0;
  s.queued.clear();
  s.sticky.clear();
  s.handler = nullptr;
  s.held.clear();
  s.records.clear();
  s.dirtyFrees = 0;
  s.pushed = 0;
  s.pushedAudio.clear();
  s.pullSource = nullptr;
  s.pulls.clear();
  s.trace.clear();
  s.cv.notify_all();
}

void setOpenCode(int64_t code) {
  std::lock_guard lock(state().mu);
  state().openCode = code;
}

void setReply(int bodyCase, Reply reply) {
  std::lock_guard lock(state().mu);
  state().sticky[bodyCase] = std::move(reply);
}

void queueReply(int bodyCase, Reply reply) {
  std::lock_guard lock(state().mu);
  state().queued[bodyCase].push_back(std::move(reply));
}

void setHandler(Handler handler) {
  std::lock_guard lock(state().mu);
  state().handler = std::move(handler);
}

void hold(int bodyCase) {
  std::lock_guard lock(state().mu);
  state().held.insert(bodyCase);
}

void release(int bodyCase) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.held.erase(bodyCase);
  s.cv.notify_all();
}

bool waitHeld(int bodyCase, size_t n, std::chrono::milliseconds timeout) {
  State& s = state();
  std::unique_lock lock(s.mu);
  return s.cv.wait_for(lock, timeout, [&] { return s.blocked[bodyCase] >= n; });
}

std::vector<Recorded> recorded() {
  std::lock_guard lock(state().mu);
  return state().records;
}

std::vector<Recorded> recorded(int bodyCase) {
  std::vector<Recorded> out;
  for (auto& r : recorded()) {
    if (r.bodyCase == bodyCase) out.push_back(r);
  }
  return out;
}

bool waitRecorded(int bodyCase, size_t n, std::chrono::milliseconds timeout) {
  State& s = state();
  std::unique_lock lock(s.mu);
  return s.cv.wait_for(lock, timeout, [&] {
    size_t count = 0;
    for (auto& r : s.records) count += r.bodyCase == bodyCase;
    return count >= n;
  });
}

void clearRecorded() {
  std::lock_guard lock(state().mu);
  state().records.clear();
}

bool emitEvent(const std::string& bytes) {
  State& s = state();
  std::shared_ptr<Handle> h;
  {
    std::lock_guard lock(s.mu);
    auto it = s.handles.find(s.newest);
    if (it == s.handles.end()) return false;
    h = it->second;
    ++s.pendingEvents;
  }
  std::lock_guard lock(h->mu);
  h->events.push_back(bytes);
  h->cv.notify_one();
  return true;
}

bool waitEventsDelivered(std::chrono::milliseconds timeout) {
  State& s = state();
  std::unique_lock lock(s.mu);
  return s.cv.wait_for(lock, timeout, [&] { return s.pendingEvents == 0; });
}

int64_t newestHandle() {
  std::lock_guard lock(state().mu);
  return state().newest;
}

bool isOpen(int64_t handle) { return find(handle) != nullptr; }

size_t dirtyFrees() {
  std::lock_guard lock(state().mu);
  return state().dirtyFrees;
}

int64_t pushedSamples() {
  std::lock_guard lock(state().mu);
  return state().pushed;
}

std::vector<int16_t> pushedAudio() {
  std::lock_guard lock(state().mu);
  return state().pushedAudio;
}

void clearPushedAudio() {
  std::lock_guard lock(state().mu);
  state().pushedAudio.clear();
}

std::vector<int32_t> pulls() {
  std::lock_guard lock(state().mu);
  return state().pulls;
}

void setPullSource(PullSource source) {
  std::lock_guard lock(state().mu);
  state().pullSource = std::move(source);
}

std::vector<std::string> trace() {
  std::lock_guard lock(state().mu);
  return state().trace;
}

}  // namespace quorl::fakecore

using namespace quorl::fakecore;

extern "C" {

int64_t quorl_open(const unsigned char* config, int32_t len) {
  std::string bytes;
  if (len > 0 && config) bytes.assign(reinterpret_cast<const char*>(config), static_cast<size_t>(len));
  int64_t rc = openHandle(bytes);
  std::lock_guard lock(state().mu);
  note("open " + std::to_string(rc));
  return rc;
}

int32_t quorl_call(int64_t handle, const unsigned char* req, int32_t len, unsigned char** out, int32_t* out_len) {
  if (!find(handle)) return -1;
  if (!out || !out_len) return -2;
  std::string cmd;
  if (len > 0 && req) cmd.assign(reinterpret_cast<const char*>(req), static_cast<size_t>(len));
  auto bodyCase = bodyCaseOf(cmd);
  if (!bodyCase) return -2;

  State& s = state();
  {
    std::unique_lock lock(s.mu);
    note("call " + std::to_string(*bodyCase));
    s.records.push_back({*bodyCase, cmd, threadName()});
    s.cv.notify_all();
    if (s.held.count(*bodyCase)) {
      ++s.blocked[*bodyCase];
      s.cv.notify_all();
      s.cv.wait(lock, [&] { return s.held.count(*bodyCase) == 0; });
      --s.blocked[*bodyCase];
    }
  }
  Reply reply = replyFor(*bodyCase, cmd);
  {
    std::lock_guard lock(s.mu);
    note("done " + std::to_string(*bodyCase));
  }
  if (reply.rc != 0 && !reply.bufferOnError) return reply.rc;
  auto* buf = static_cast<unsigned char*>(std::malloc(reply.bytes.empty() ? 1 : reply.bytes.size()));
  if (!buf) return -2;
  std::memcpy(buf, reply.bytes.data(), reply.bytes.size());
  {
    std::lock_guard lock(s.mu);
    s.buffers[buf] = reply.bytes.size();
  }
  *out = buf;
  *out_len = static_cast<int32_t>(reply.bytes.size());
  return reply.rc;
}

void quorl_set_event_cb(int64_t handle, quorl_event_cb cb, void* user) {
  auto h = find(handle);
  if (!h) return;
  {
    std::lock_guard lock(h->mu);
    h->cb = cb;
    h->user = user;
  }
  std::lock_guard lock(state().mu);
  note("set_event_cb");
}

void quorl_audio_push(int64_t handle, const int16_t* samples, int32_t count) {
  if (!samples || count <= 0 || !find(handle)) return;
  State& s = state();
  std::lock_guard lock(s.mu);
  s.pushed += count;
  s.pushedAudio.insert(s.pushedAudio.end(), samples, samples + count);
  constexpr size_t kAudioKept = 48000 * 10;
  if (s.pushedAudio.size() > kAudioKept) {
    s.pushedAudio.erase(s.pushedAudio.begin(), s.pushedAudio.end() - static_cast<std::ptrdiff_t>(kAudioKept));
  }
}

int32_t quorl_audio_pull(int64_t handle, int16_t* samples, int32_t count) {
  if (!samples || count <= 0) return 0;
  std::memset(samples, 0, static_cast<size_t>(count) * sizeof(int16_t));
  if (!find(handle)) return 0;
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.pullSource) s.pullSource(samples, count);
  s.pulls.push_back(count);
  return count;
}

void quorl_free(void* p) {
  if (!p) return;
  State& s = state();
  {
    std::lock_guard lock(s.mu);
    auto it = s.buffers.find(p);
    if (it != s.buffers.end()) {
      auto* b = static_cast<const unsigned char*>(p);
      for (size_t i = 0; i < it->second; ++i) {
        if (b[i] != 0) {
          ++s.dirtyFrees;
          break;
        }
      }
      s.buffers.erase(it);
    }
  }
  std::free(p);
}

void quorl_close(int64_t handle) {
  State& s = state();
  std::shared_ptr<Handle> h;
  {
    std::lock_guard lock(s.mu);
    auto it = s.handles.find(handle);
    if (it == s.handles.end()) return;
    h = it->second;
    s.handles.erase(it);
  }
  {
    std::lock_guard lock(h->mu);
    h->stopping = true;
    h->cv.notify_all();
  }
  h->dispatcher.join();  // delivers what was queued first
  ::close(h->lockFd);
  std::lock_guard lock(s.mu);
  note("close " + std::to_string(handle));
}

void quorl_invoke_cb(quorl_event_cb cb, const unsigned char* buf, int32_t len, void* user) {
  if (cb) cb(buf, len, user);
}

}  // extern "C"
