#pragma once
// What the server remembers: accounts with their devices, prekeys and envelope queues, groups, blobs and
// presence. `State` is plain data changed only by applying records; `Store` writes each record to the journal
// before applying it, so the state after a restart is the state that clients were told about.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/encoding.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "testserver/journal.h"
#include "wire/v1/wire.pb.h"

namespace quorl::testserver {

namespace wire = quorl::wire::v1;

// A device's unacknowledged envelopes in acceptance order, indexed by message id, so that an acknowledgement
// costs what it names whatever else waits. Each envelope gets a sequence number that rises in acceptance
// order: a connection keeps its place in the queue by it.
//
//   EnvelopeQueue q;
//   uint64_t seq = q.push(env);
//   q.remove({"m1", "m2"});            // every copy of each id; the others keep their order
//   for (const auto& [seq, env] : q) ...
class EnvelopeQueue {
 public:
  using Entries = std::map<uint64_t, wire::Envelope>;

  // Appends and returns the envelope's sequence number.
  uint64_t push(wire::Envelope env);
  // Removes every envelope queued under one of the ids (a repeated send is queued once per send); returns the
  // sequence numbers removed. Ids not queued are passed over.
  std::vector<uint64_t> remove(std::span<const std::string> msgIds);
  bool contains(const std::string& msgId) const { return byId_.count(msgId) > 0; }
  // The sequence numbers of every envelope queued under one of the ids.
  std::vector<uint64_t> seqsOf(std::span<const std::string> msgIds) const;
  // The oldest envelope queued after sequence number `seq`, or end().
  Entries::const_iterator after(uint64_t seq) const { return entries_.upper_bound(seq); }
  void clear();

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  Entries::const_iterator begin() const { return entries_.begin(); }
  Entries::const_iterator end() const { return entries_.end(); }

 private:
  Entries entries_;
  std::unordered_multimap<std::string, uint64_t> byId_;
  uint64_t last_ = 0;
};

struct DeviceState {
  wire::DeviceRecord record;
  wire::SignedPreKey spk;
  std::deque<wire::OneTimePreKey> opks;  // handed out oldest first
  bool revoked = false;
  EnvelopeQueue queue;  // unacknowledged
};

struct AccountState {
  std::string username;
  base::Bytes ikSignPub;
  uint32_t kdfVersion = 0;
  bool presenceVisible = false;
  int64_t lastSeenMs = 0;
  std::vector<std::string> deviceOrder;  // order of addition, revoked ones included
  std::map<std::string, DeviceState> devices;

  // The device when it exists and is not revoked.
  const DeviceState* current(const std::string& deviceId) const;
  DeviceState* current(const std::string& deviceId);
  // Ids of the current devices, in order of addition.
  std::vector<std::string> currentIds() const;
};

struct BlobState {
  std::string id;
  std::string owner;
  uint64_t size = 0;
  uint64_t written = 0;
  bool finished = false;
  int64_t createdMs = 0;
};

struct State {
  std::map<std::string, AccountState> accounts;
  std::map<std::string, wire::GroupInfo> groups;
  std::map<std::string, BlobState> blobs;

  const AccountState* account(const std::string& username) const;
  AccountState* account(const std::string& username);

  // Applies one record. Records are checked before they are written, so a failure here means a damaged or
  // foreign journal.
  base::Error apply(const base::Json& rec);
  // Records that rebuild this state from nothing.
  std::vector<base::Json> snapshot() const;
};

// Record builders. Byte strings and protocol messages are stored as Base64.
namespace records {
base::Json account(const std::string& username, const base::Bytes& ikSignPub, uint32_t kdfVersion);
base::Json device(const std::string& username, const wire::DeviceRecord& record, const wire::SignedPreKey& spk,
                  const std::vector<wire::OneTimePreKey>& opks);
base::Json revoke(const std::string& username, const std::string& deviceId);
base::Json spk(const std::string& username, const std::string& deviceId, const wire::SignedPreKey& spk);
base::Json addOpks(const std::string& username, const std::string& deviceId,
                   const std::vector<wire::OneTimePreKey>& opks);
base::Json takeOpk(const std::string& username, const std::string& deviceId, uint32_t opkId);
struct Delivery {
  std::string username;
  std::string deviceId;
  wire::Envelope envelope;
};
base::Json enqueue(const std::vector<Delivery>& deliveries);
base::Json ack(const std::string& username, const std::string& deviceId, const std::string& msgId);
// Several at once: one record.
base::Json ack(const std::string& username, const std::string& deviceId, const std::vector<std::string>& msgIds);
base::Json group(const wire::GroupInfo& info);
base::Json blob(const BlobState& blob);
base::Json blobWritten(const std::string& id, uint64_t written);
base::Json blobFinished(const std::string& id);
base::Json blobDeleted(const std::string& id);
base::Json presence(const std::string& username, bool visible);
base::Json lastSeen(const std::string& username, int64_t ms);
// Several records written as one: durable together or not at all.
base::Json batch(std::vector<base::Json> recs);
}  // namespace records

// The state on disk: the journal, the blob files and the server settings, all under one directory.
class Store {
 public:
  static base::Result<std::unique_ptr<Store>> open(const std::filesystem::path& dir);

  const State& state() const { return state_; }
  // Writes the record durably, then applies it.
  base::Error commit(const base::Json& rec);
  // Rewrites the journal from a snapshot once it has grown well beyond the state it describes.
  base::Error compactIfLarge();

  // Blob contents live in files of their own; the journal records how many bytes are durable.
  base::Error writeBlob(const std::string& id, uint64_t offset, std::string_view data);
  base::Result<std::string> readBlob(const std::string& id, uint64_t offset, uint64_t length) const;
  void removeBlobFile(const std::string& id);

  const std::filesystem::path& dir() const { return dir_; }

 private:
  Store(std::filesystem::path dir, std::unique_ptr<Journal> journal)
      : dir_(std::move(dir)), journal_(std::move(journal)) {}
  std::filesystem::path blobPath(const std::string& id) const;
  base::Error compact();

  std::filesystem::path dir_;
  std::unique_ptr<Journal> journal_;
  uint64_t compactedSize_ = 0;
  State state_;
};

}  // namespace quorl::testserver
