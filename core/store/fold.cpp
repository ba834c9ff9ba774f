#include "core/store/fold.h"

#include <sqlite3.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/base/secret.h"

namespace quorl::store {

namespace {

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

// Texts reach SQLite's limit of 1e9 bytes at most, far below ICU's 32-bit lengths.
int32_t icuLength(std::string_view text) {
  return static_cast<int32_t>(std::min<size_t>(text.size(), std::numeric_limits<int32_t>::max()));
}

bool validUTF8(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  int32_t n = icuLength(text);
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

// Every byte sequence that is not valid UTF-8 becomes U+FFFD, so the folded text is always valid UTF-8.
std::string withReplacements(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  int32_t n = icuLength(text);
  for (int32_t i = 0; i < n;) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.data() + start, static_cast<size_t>(i - start));
    }
  }
  return out;
}

void sqlFold(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  int size = sqlite3_value_bytes(argv[0]);
  if (!text) {  // out of memory while converting the value to text
    sqlite3_result_error_nomem(ctx);
    return;
  }
  auto folded = foldForSearch(std::string_view(text, static_cast<size_t>(size)));
  if (!folded) {
    std::string why = folded.error().text();
    sqlite3_result_error(ctx, why.c_str(), static_cast<int>(why.size()));
    return;
  }
  sqlite3_result_text64(ctx, folded->data(), folded->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  base::secureZero(*folded);  // a message's text, folded: SQLite has its own copy
}

}  // namespace

base::Result<std::string> foldForSearch(std::string_view text) {
  if (isASCII(text)) {
    std::string out(text);
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
  }
  std::string valid;
  if (!validUTF8(text)) {
    valid = withReplacements(text);
    text = valid;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* norm = icu::Normalizer2::getNFKCCasefoldInstance(status);
  if (U_FAILURE(status)) return base::errorf("store: search folding unavailable: %s", u_errorName(status));
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  norm->normalizeUTF8(0, icu::StringPiece(text.data(), icuLength(text)), sink, nullptr, status);
  if (U_FAILURE(status)) return base::errorf("store: search folding: %s", u_errorName(status));
  return out;
}

base::Error registerSearchFold(sqlite3* db) {
  int rc = sqlite3_create_function_v2(db, kSearchFoldSQLFunction, 1,
                                      SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr, sqlFold,
                                      nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return base::errorf("store: register %s: %s", kSearchFoldSQLFunction, sqlite3_errstr(rc));
  return base::Error();
}

}  // namespace quorl::store
