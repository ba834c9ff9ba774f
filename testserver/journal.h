#pragma once
// An append-only file of records, each made durable before append() returns. The server's state is the
// replay of its journal: every change that a client is told about is first written here.
//
// On disk each record is: 4-byte big-endian payload length, the first 8 bytes of the payload's SHA-256, the
// payload. A record cut short by a crash (or one whose checksum does not match) ends the replay; the file is
// truncated there so that new records follow the last good one.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace quorl::testserver {

class Journal {
 public:
  struct Opened;
  // Opens or creates the file and reads every intact record.
  static base::Result<Opened> open(const std::filesystem::path& path);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Appends one record and flushes it to disk.
  base::Error append(std::string_view payload);
  // Replaces the whole file atomically with these records (compaction).
  base::Error rewrite(const std::vector<std::string>& payloads);

  // Bytes in the file now.
  uint64_t size() const { return size_; }

 private:
  Journal(std::filesystem::path path, int fd, uint64_t size) : path_(std::move(path)), fd_(fd), size_(size) {}
  std::filesystem::path path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

struct Journal::Opened {
  std::unique_ptr<Journal> journal;
  std::vector<std::string> records;
  // True when a damaged tail was cut off.
  bool truncated = false;
};

// The on-disk form of one record (exposed for tests).
std::string encodeJournalRecord(std::string_view payload);

}  // namespace quorl::testserver
