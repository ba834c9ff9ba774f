#pragma once
// How message search compares texts: the search text and every stored text are folded by this one function,
// and a message matches when its folded text contains the folded search text as a plain substring (no
// wildcards, no word boundaries).
//
// Folding is Unicode NFKC_Casefold (ICU's "nfkc_cf"): compatibility normalisation (NFKC), the full default case
// folding (not the Turkic one) and removal of default-ignorable code points (soft hyphen, zero-width joiner).
// So "ÉCOLE" and "école", "Straße" and "STRASSE", "ΣΟΦΟΣ" and "σοφος", full-width "ＡＢＣ" and "abc", a
// decomposed "é" and a composed one each fold to the same text. Bytes that are not valid UTF-8 become U+FFFD.
// ASCII-only text folds to its ASCII lower case.
//
//   auto q = store::foldForSearch("Привет");   // "привет"
//   if (!q) return q.error();
//   // SQL on the store's connection, where the same function is registered:
//   //   ... WHERE instr(fold_for_search(m.body), ?) > 0     with ? bound to *q
//
// On the store's connection the SQL function fold_for_search(x) gives foldForSearch of x's text (NULL stays
// NULL); it is deterministic, so it may stand in indexes and generated columns.

#include <string>
#include <string_view>

#include "core/base/error.h"

struct sqlite3;

namespace quorl::store {

// The folded form of `text`; an error only when the Unicode library fails (its data missing, no memory).
base::Result<std::string> foldForSearch(std::string_view text);

// The name under which registerSearchFold makes foldForSearch available to SQL.
inline constexpr const char* kSearchFoldSQLFunction = "fold_for_search";

// Registers fold_for_search(x) on a connection; the store does this when it opens.
base::Error registerSearchFold(sqlite3* db);

}  // namespace quorl::store
