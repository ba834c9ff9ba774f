#include "core/cryptox/secretjson.h"

#include <string.h>

#include <algorithm>
#include <memory>
#include <new>

#include "core/base/encoding.h"

namespace quorl::cryptox {

base::Json JsonBytes(std::span<const uint8_t> b) { return base::base64Encode(b); }

base::Json JsonOptionalBytes(const std::optional<base::SecretBytes>& b) {
  if (!b) return nullptr;
  return JsonBytes(b->span());
}

void WipeJson(base::Json& j) {
  if (j.is_string()) {
    base::secureZero(j.get_ref<std::string&>());
  } else if (j.is_structured()) {
    for (auto& item : j) WipeJson(item);
  }
}

namespace {

// The serialiser's output, kept in secret buffers: a std::string growing under the serialiser would give back
// buffers holding the first part of the text (key material in Base64) to the heap unwiped.
class SecretSink final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit SecretSink(size_t capacity) : buf_(capacity) {}

  void write_character(char c) override {
    reserve(1);
    buf_[len_++] = static_cast<uint8_t>(c);
  }
  void write_characters(const char* s, std::size_t n) override {
    reserve(n);
    memcpy(buf_.data() + len_, s, n);
    len_ += n;
  }
  base::SecretBytes take() const { return base::SecretBytes(buf_.span().first(len_)); }

 private:
  void reserve(size_t n) {
    if (len_ + n <= buf_.size()) return;
    base::SecretBytes bigger(std::max(2 * buf_.size(), len_ + n));
    if (len_) memcpy(bigger.data(), buf_.data(), len_);
    buf_ = std::move(bigger);  // the old buffer is overwritten as it goes
  }

  base::SecretBytes buf_;
  size_t len_ = 0;
};

// About the length of the compact text, so that the buffer seldom has to grow.
size_t estimatedLength(const base::Json& j) {
  if (j.is_string()) return j.get_ref<const std::string&>().size() + 2;
  if (j.is_object()) {
    size_t n = 2;
    for (const auto& [key, value] : j.items()) n += key.size() + 4 + estimatedLength(value);
    return n;
  }
  if (j.is_array()) {
    size_t n = 2;
    for (const auto& item : j) n += 1 + estimatedLength(item);
    return n;
  }
  return 24;  // numbers, booleans, null
}

}  // namespace

base::SecretBytes DumpSecretJson(base::Json& j) {
  using Serializer = nlohmann::detail::serializer<base::Json>;
  auto sink = std::make_shared<SecretSink>(estimatedLength(j));
  {
    // The serialiser copies each text through a buffer of its own: it lives in storage wiped afterwards.
    alignas(Serializer) unsigned char storage[sizeof(Serializer)];
    auto* s = new (storage) Serializer(sink, ' ', base::Json::error_handler_t::replace);
    s->dump(j, false, false, 0);
    s->~Serializer();
    base::secureZero(storage, sizeof storage);
  }
  WipeJson(j);
  return sink->take();
}

base::Result<base::SecretBytes> JsonSecretField(const base::Json& obj, std::string_view key) {
  return base::jsonSecret(obj, key);
}

base::Result<std::optional<base::SecretBytes>> JsonOptionalSecretField(const base::Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<base::SecretBytes>();
  auto b = base::jsonSecret(obj, key);
  if (!b) return b.error();
  return std::optional<base::SecretBytes>(std::move(*b));
}

base::Result<int64_t> JsonIntField(const base::Json& obj, std::string_view key, int64_t lo, int64_t hi) {
  auto v = base::jsonInt(obj, key);
  if (!v) return v.error();
  if (*v < lo || *v > hi) return base::errorf("%w: field %q: out of range", base::Error(base::ErrBadJson), key);
  return v;
}

}  // namespace quorl::cryptox
