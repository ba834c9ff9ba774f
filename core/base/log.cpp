/*
 * Turns log calls into single text lines and hands them to a sink. A record passes the level
 * check, then the repeat limiter, and only then are its attributes gathered and formatted. Copies
 * of a Logger, including those made by with(), share the sink, level and limiter and differ only
 * in their base attributes.
 */
#include "core/base/log.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/base/log_repeat.h"

namespace quorl::base {

// Defined here and not in the header because log_repeat.h itself includes log.h.
struct Logger::Shared {
  LogSink sink;
  Level min;
  RepeatLimiter repeats;
};

namespace {

bool needsQuote(std::string_view v) {
  if (v.empty()) return true;
  // Reading bytes as unsigned keeps those from 0x80 up out of the control range, so UTF-8 text
  // alone does not force quotes. Spaces, '=' and quotes would blur where a value ends.
  for (unsigned char c : v) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
  }
  return false;
}

void appendValue(std::string& out, std::string_view v) {
  if (needsQuote(v)) {
    appendQuoted(out, v);
  } else {
    out += v;
  }
}

const char* levelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

std::string timestamp() {
  // The time is UTC: 1500 ms splits into second 1 and the fraction .500.
  const int64_t ms = unixMillis(Clock::real()->wallNow());
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

}  // namespace

LogSink stderrSink() {
  return [](std::string_view line) {
    // Being static, the mutex is common to every sink returned here, so separate loggers do not
    // mix their lines either.
    static std::mutex mu;
    std::lock_guard lk(mu);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
  };
}

Level levelFromEnv() {
  const char* v = std::getenv(kLogLevelEnv);
  if (!v) return Level::Info;
  std::string name(v);
  // The cast matters because tolower() is undefined for negative char values.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name == "debug") return Level::Debug;
  if (name == "warn") return Level::Warn;
  if (name == "error") return Level::Error;
  return Level::Info;
}

Logger::Logger() : Logger(stderrSink(), Level::Info) {}

Logger::Logger(LogSink sink, Level min) : shared_(std::make_shared<Shared>()) {
  shared_->sink = std::move(sink);
  shared_->min = min;
}

Logger Logger::with(std::initializer_list<Attr> attrs) const {
  Logger l = *this;
  l.base_.insert(l.base_.end(), attrs.begin(), attrs.end());
  return l;
}

bool Logger::enabled(Level level) const { return static_cast<int>(level) >= static_cast<int>(shared_->min); }

std::string Logger::formatLine(Level level, std::string_view msg, const std::vector<Attr>& attrs) {
  std::string out = "time=" + timestamp() + " level=" + levelName(level) + " msg=";
  appendValue(out, msg);
  for (const Attr& a : attrs) {
    out += ' ';
    out += a.key;
    out += '=';
    appendValue(out, a.value);
  }
  return out;
}

void Logger::log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!enabled(level)) return;
  uint64_t suppressed = 0;
  // Runs after the level check, so filtered records use up no budget. Attributes are not part of
  // the limiter's key: records that differ only in them count as repeats.
  if (!shared_->repeats.admit(level, msg, Clock::real()->now(), suppressed)) return;
  std::vector<Attr> all = base_;
  all.insert(all.end(), attrs.begin(), attrs.end());
  if (suppressed > 0) all.emplace_back("suppressed", suppressed);
  shared_->sink(formatLine(level, msg, all));
}

bool RepeatLimiter::admit(Level level, std::string_view msg, Clock::time_point now, uint64_t& suppressed) {
  std::string key(levelName(level));
  key += ' ';
  key += msg;
  MutexLock lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= kMaxEntries) {
      // Ended windows are dropped first. If all 1024 are still running, the whole table is emptied
      // to bound memory, and the held counts go with it.
      std::erase_if(entries_, [&](const auto& e) { return now - e.second.windowStart >= kWindow; });
      if (entries_.size() >= kMaxEntries) entries_.clear();
    }
    it = entries_.emplace(std::move(key), Entry{now}).first;
  }
  Entry& e = it->second;
  // The window is fixed, starting at its first record, and a record exactly kWindow later opens a
  // new one. held is left alone here: after 10 written and 3 held back, the next window's first
  // record reports 3.
  if (now - e.windowStart >= kWindow) {
    e.windowStart = now;
    e.written = 0;
  }
  if (e.written >= kBurst) {
    ++e.held;
    return false;
  }
  ++e.written;
  suppressed = e.held;
  e.held = 0;
  return true;
}

}  // namespace quorl::base
