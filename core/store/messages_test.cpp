// Conversation, message, attachment, profile, outbox and replay-guard tables.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "core/store/fold.h"
#include "core/store/sql.h"
#include "core/store/store.h"
#include "core/store/testing.h"
#include "core/store/testutil.h"

namespace quorl::store {
namespace {

using base::bytesOf;
using MessageTables = test::StoreFixture;
using test::queryInt;
using test::TempDir;

Message msg(const std::string& id, const std::string& conv, int64_t ts, const std::string& body, bool mine = false) {
  Message m;
  m.id = id;
  m.convId = conv;
  m.senderUser = mine ? "alice" : conv;
  m.senderDevice = "d1";
  m.sentTs = ts;
  if (!mine) m.serverTs = ts;
  m.body = body;
  m.mine = mine;
  m.status = mine ? MessageStatus::Sending : MessageStatus::None;
  return m;
}

void addConversation(Tx& tx, const std::string& id, ConvKind kind = ConvKind::Direct) {
  Conversation c;
  c.id = id;
  c.kind = kind;
  c.title = id;
  ASSERT_FALSE(tx.upsertConversation(c));
}

std::vector<std::string> ids(const std::vector<Message>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.id);
  return out;
}

TEST_F(MessageTables, InsertIsIdempotentAndHonoursRevocations) {
  inTx([](Tx& tx) {
    addConversation(tx, "bob");
    EXPECT_TRUE(*tx.insertMessage(msg("m1", "bob", 100, "hi")));
    Message changed = msg("m1", "bob", 100, "changed");
    EXPECT_FALSE(*tx.insertMessage(changed));
    EXPECT_EQ(tx.getMessage("m1")->body, "hi");

    ASSERT_FALSE(tx.markRevoked("m2", "bob"));
    ASSERT_FALSE(tx.markRevoked("m2", "carol"));  // the id is the key: the first sender stays
    EXPECT_FALSE(*tx.insertMessage(msg("m2", "bob", 200, "late copy")));
    Message fromOther = msg("m2", "bob", 200, "other sender");
    fromOther.senderUser = "carol";
    EXPECT_TRUE(*tx.insertMessage(fromOther));
  });
}

TEST_F(MessageTables, SummaryFollowsTheNewestMessage) {
  inTx([](Tx& tx) {
    addConversation(tx, "bob");
    ASSERT_TRUE(*tx.insertMessage(msg("m2", "bob", 200, "second")));
    ASSERT_TRUE(*tx.insertMessage(msg("m1", "bob", 100, "late")));  // older: stored, summary unchanged
    EXPECT_EQ(tx.getConversation("bob")->lastMsgId, "m2");

    Message image = msg("m3", "bob", 200, "");  // same time replaces; empty body shows the label
    image.kind = MessageKind::Image;
    image.label = "[image]";
    image.extra = Bytes{1, 2, 3};
    ASSERT_TRUE(*tx.insertMessage(image));
    auto c = tx.getConversation("bob");
    EXPECT_EQ(c->lastMsgId, "m3");
    EXPECT_EQ(c->lastText, "[image]");
    EXPECT_EQ(c->lastKind, MessageKind::Image);
    EXPECT_EQ(c->lastSender, "bob");
    EXPECT_EQ(tx.getMessage("m3")->extra, (Bytes{1, 2, 3}));
    EXPECT_FALSE(tx.getMessage("m2")->extra.has_value());
  });
}

TEST_F(MessageTables, DeletingRepairsTheSummaryAndUnreadCount) {
  inTx([](Tx& tx) {
    addConversation(tx, "bob");
    ASSERT_TRUE(*tx.insertMessage(msg("m1", "bob", 100, "one")));
    ASSERT_TRUE(*tx.insertMessage(msg("m2", "bob", 200, "two", true)));
    ASSERT_FALSE(tx.bumpUnread("bob", 100));
    ASSERT_FALSE(tx.putAttachmentData("m2", bytesOf("png")));

    ASSERT_FALSE(tx.deleteMessage(*tx.getMessage("m2")));
    EXPECT_TRUE(tx.attachmentData("m2").error().is(ErrNotFound));
    auto c = tx.getConversation("bob");
    EXPECT_EQ(c->lastMsgId, "m1");
    EXPECT_EQ(c->lastText, "one");
    EXPECT_EQ(c->lastTs, 100);
    EXPECT_FALSE(c->lastMine);
    EXPECT_EQ(c->unread, 1);

    ASSERT_FALSE(tx.deleteMessage(*tx.getMessage("m1")));
    c = tx.getConversation("bob");
    EXPECT_EQ(c->lastMsgId, "");
    EXPECT_EQ(c->lastText, "");
    EXPECT_EQ(c->lastTs, 100);  // kept, so the conversation keeps its place
    EXPECT_EQ(c->unread, 0);

    // A message whose conversation is gone is still deleted.
    ASSERT_TRUE(*tx.insertMessage(msg("x1", "ghost", 1, "orphan")));
    EXPECT_FALSE(tx.deleteMessage(msg("x1", "ghost", 1, "")));
    EXPECT_TRUE(tx.getMessage("x1").error().is(ErrNotFound));
  });
}

TEST_F(MessageTables, ReadMarkOnlyMovesForward) {
  inTx([](Tx& tx) {
    EXPECT_TRUE(tx.setReadTS("nobody", 5).error().is(ErrNotFound));
    addConversation(tx, "bob");
    for (int i = 1; i <= 3; ++i) {
      auto m = msg("m" + std::to_string(i), "bob", i * 100, "x");
      ASSERT_TRUE(*tx.insertMessage(m));
      ASSERT_FALSE(tx.bumpUnread("bob", m.sentTs));
    }
    EXPECT_EQ(tx.getConversation("bob")->unread, 3);
    EXPECT_TRUE(*tx.setReadTS("bob", 200));
    EXPECT_EQ(tx.getConversation("bob")->unread, 1);
    EXPECT_FALSE(*tx.setReadTS("bob", 100));  // older mark: nothing to change
    EXPECT_EQ(tx.getConversation("bob")->readTs, 200);
    ASSERT_FALSE(tx.bumpUnread("bob", 150));  // at or before the mark: not unread
    EXPECT_EQ(tx.getConversation("bob")->unread, 1);
    ASSERT_FALSE(tx.bumpUnread("bob", 250));  // a count that no message backs...
    EXPECT_EQ(tx.getConversation("bob")->unread, 2);
    // ... is repaired even by an older mark.
    EXPECT_TRUE(*tx.setReadTS("bob", 100));
    EXPECT_EQ(tx.getConversation("bob")->unread, 1);
  });
}

TEST_F(MessageTables, StatusOnlyRisesAndOnlyForOwnMessages) {
  inTx([](Tx& tx) {
    addConversation(tx, "bob");
    ASSERT_TRUE(*tx.insertMessage(msg("own", "bob", 1, "x", true)));
    ASSERT_TRUE(*tx.insertMessage(msg("in", "bob", 2, "y")));
    EXPECT_TRUE(*tx.setMessageStatus("own", MessageStatus::Sent));
    EXPECT_FALSE(*tx.setMessageStatus("own", MessageStatus::Sending));
    EXPECT_FALSE(*tx.setMessageStatus("own", MessageStatus::Sent));
    EXPECT_FALSE(*tx.setMessageStatus("in", MessageStatus::Read));
    EXPECT_EQ(tx.getMessage("own")->status, MessageStatus::Sent);
    EXPECT_EQ(tx.getMessage("in")->status, MessageStatus::None);
    EXPECT_EQ(tx.getConversation("bob")->lastStatus, MessageStatus::None);  // newest is "in"
  });
}

TEST_F(MessageTables, SearchTreatsWildcardsLiterally) {
  inTx([](Tx& tx) {
    addConversation(tx, "bob");
    addConversation(tx, "carol");
    ASSERT_TRUE(*tx.insertMessage(msg("a", "bob", 1, "50% off")));
    ASSERT_TRUE(*tx.insertMessage(msg("b", "bob", 2, "5000 items")));
    ASSERT_TRUE(*tx.insertMessage(msg("c", "bob", 3, "snake_case")));
    ASSERT_TRUE(*tx.insertMessage(msg("d", "bob", 4, "snakeXcase")));
    ASSERT_TRUE(*tx.insertMessage(msg("e", "carol", 5, "Hello World")));
    ASSERT_TRUE(*tx.insertMessage(msg("f", "carol", 6, "bang! here")));
    Message labelled = msg("g", "carol", 7, "");
    labelled.label = "[Voice]";
    ASSERT_TRUE(*tx.insertMessage(labelled));
    Message broken = msg("h", "carol", 8, "hello placeholder");
    broken.undecryptable = true;
    ASSERT_TRUE(*tx.insertMessage(broken));
    ASSERT_TRUE(*tx.insertMessage(msg("i", "carol", 9, "ÉCOLE école")));

    struct Case {
      std::string conv, text;
      std::vector<std::string> want;
    };
    const Case cases[] = {
        {"bob", "0%", {"a"}},   // not "0" followed by anything
        {"bob", "e_c", {"c"}},  // "_" is no wildcard
        {"", "HELLO", {"e"}},   // case-insensitive; the undecryptable one is never found
        {"", "!", {"f"}},
        {"", "voice", {"g"}},  // the label counts
        {"", "école", {"i"}},
        {"", "ÉCOLE", {"i"}},
        {"carol", "", {"i", "g", "f", "e"}},
        {"bob", "zzz", {}},
    };
    for (const auto& c : cases) {
      auto got = tx.searchMessages(c.conv, c.text, 10);
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(ids(*got), c.want) << c.conv << " / " << c.text;
    }
    EXPECT_EQ(ids(*tx.searchMessages("", "", 2)), (std::vector<std::string>{"i", "g"}));
  });
}

// Search folds the stored texts the same way as the query: capitals of any script, "ß", final sigma,
// compatibility forms and decomposed accents are found from either side, in one conversation and in all.
TEST_F(MessageTables, SearchFoldsStoredTextsLikeTheQuery) {
  inTx([](Tx& tx) {
    addConversation(tx, "bob");
    addConversation(tx, "carol");
    ASSERT_TRUE(*tx.insertMessage(msg("ru", "bob", 1, "Привет мир")));
    ASSERT_TRUE(*tx.insertMessage(msg("fr", "bob", 2, "ÉCOLE")));
    ASSERT_TRUE(*tx.insertMessage(msg("de", "bob", 3, "Grüße aus der STRASSE")));
    ASSERT_TRUE(*tx.insertMessage(msg("el", "carol", 4, "ΣΟΦΟΣ σοφός")));
    ASSERT_TRUE(*tx.insertMessage(msg("mix", "carol", 5, "Meeting in 東京 at Café ＡＢＣ")));
    ASSERT_TRUE(*tx.insertMessage(msg("nfd", "carol", 6, "cafe\u0301 OK")));  // "é" as "e" + combining acute
    Message file = msg("file", "carol", 7, "");
    file.label = "ÜBERSICHT.pdf";
    ASSERT_TRUE(*tx.insertMessage(file));

    struct Case {
      std::string text;
      std::vector<std::string> inAll;  // newest first
      std::string conv;
      std::vector<std::string> inConv;
    };
    const Case cases[] = {
        {"Привет", {"ru"}, "bob", {"ru"}},
        {"привет", {"ru"}, "bob", {"ru"}},
        {"ПРИВЕТ МИР", {"ru"}, "carol", {}},
        {"ÉCOLE", {"fr"}, "bob", {"fr"}},
        {"école", {"fr"}, "bob", {"fr"}},
        {"ecole", {}, "bob", {}},  // accents still count
        {"grüsse", {"de"}, "bob", {"de"}},
        {"straße", {"de"}, "bob", {"de"}},
        {"GRÜSSE", {"de"}, "carol", {}},
        {"σοφος", {"el"}, "carol", {"el"}},  // final and medial sigma alike
        {"ΣΟΦΌΣ", {"el"}, "carol", {"el"}},
        {"東京 at café", {"mix"}, "carol", {"mix"}},
        {"café", {"nfd", "mix"}, "bob", {}},
        {"abc", {"mix"}, "carol", {"mix"}},  // full-width letters are letters
        {"übersicht", {"file"}, "carol", {"file"}},
        {"ok", {"nfd"}, "carol", {"nfd"}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text);
      auto all = tx.searchMessages("", c.text, 10);
      ASSERT_TRUE(all) << all.error().text();
      EXPECT_EQ(ids(*all), c.inAll);
      auto one = tx.searchMessages(c.conv, c.text, 10);
      ASSERT_TRUE(one) << one.error().text();
      EXPECT_EQ(ids(*one), c.inConv) << c.conv;
    }
  });
}

// The one folding of search: the same in C++ and in SQL, total over any bytes.
TEST_F(MessageTables, SearchFoldingIsOneFunction) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Hello, World!", "hello, world!"},
      {"ÉCOLE Straße", "école strasse"},
      {"ПРИВЕТ", "привет"},
      {"ＡＢＣ１", "abc1"},
      {"e\u0301", "\u00e9"},
      {"soft\u00adhyphen", "softhyphen"},
      {"bad \xff byte", "bad \uFFFD byte"},
      {"", ""},
  };
  inTx([&](Tx& tx) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.in);
      auto folded = foldForSearch(c.in);
      ASSERT_TRUE(folded) << folded.error().text();
      EXPECT_EQ(*folded, c.want);
      sql::Stmt s(testing::connection(tx), nullptr);
      ASSERT_FALSE(s.prepare("SELECT fold_for_search(?)"));
      s.bind(c.in);
      ASSERT_TRUE(*s.step());
      EXPECT_EQ(s.colText(0), c.want);
    }
    sql::Stmt s(testing::connection(tx), nullptr);
    ASSERT_FALSE(s.prepare("SELECT fold_for_search(NULL) IS NULL"));
    ASSERT_TRUE(*s.step());
    EXPECT_EQ(s.colInt(0), 1);
  });
}

// Three or more characters go through the search index, fewer through a scan of every message. Both ways
// answer every query alike: folding, labels, placeholders, conversations, quotes and the index's own
// operators taken literally, texts in several scripts; and each message added, changed or deleted is found
// or lost by both at once.
TEST_F(MessageTables, SearchByIndexFindsWhatTheScanFinds) {
  using testing::SearchWay;
  inTx([](Tx& tx) {
    addConversation(tx, "bob");
    addConversation(tx, "carol");
    const std::pair<std::string, std::string> texts[] = {
        {"ru", "Привет мир"},
        {"fr", "ÉCOLE"},
        {"de", "Grüße aus der STRASSE"},
        {"el", "ΣΟΦΟΣ σοφός"},
        {"mix", "Meeting in 東京 at Café ＡＢＣ"},
        {"nfd", "cafe\u0301 OK"},
        {"quote", "she said \"hi there\" AND left"},
        {"ops", "NEAR(a b) OR x* ^start -minus col:val {braces} (parens)"},
        {"pct", "50% off_the_list"},
        {"emoji", "party 🎉🎉🎉 tonight"},
        {"soft", "soft\u00adhyphen"},
        {"bad", "bad \xff byte"},
        {"hello1", "hello world"},
        {"hello2", "Hello again"},
    };
    int ts = 0;
    for (const auto& [id, body] : texts) {
      ++ts;
      ASSERT_TRUE(*tx.insertMessage(msg(id, ts % 2 ? "bob" : "carol", ts, body)));
    }
    Message file = msg("file", "carol", ++ts, "");
    file.label = "ÜBERSICHT.pdf";
    ASSERT_TRUE(*tx.insertMessage(file));
    Message broken = msg("broken", "carol", ++ts, "hello placeholder");
    broken.undecryptable = true;
    ASSERT_TRUE(*tx.insertMessage(broken));

    const std::vector<std::string> queries = {
        "привет", "ПРИВЕТ МИР", "école", "ecole", "grüsse", "STRASSE", "straße", "σοφος", "ΣΟΦΌΣ",
        "東京 at café", "café", "abc", "ＡＢＣ", "\"hi there\"", "\"", "\"hi", "and", "AND left", "near(",
        "x*", "^start", "-minus", "col:val", "{braces}", "(parens)", "0%", "off_", "_th", "🎉🎉🎉", "🎉",
        "softhyphen", "soft\u00adhy", "\xff byte", "übersicht", ".pdf", "hello", "ello", "HELLO WORLD",
        "zzz", "ok", "é", "mi", "",
    };
    auto check = [&](const std::string& when) {
      for (const std::string& q : queries) {
        for (const std::string conv : {"", "bob", "carol"}) {
          SCOPED_TRACE(when + " / " + conv + " / " + q);
          auto scan = testing::searchBy(SearchWay::Scan, tx, conv, q, 50);
          ASSERT_TRUE(scan) << scan.error().text();
          auto searched = tx.searchMessages(conv, q, 50);
          ASSERT_TRUE(searched) << searched.error().text();
          EXPECT_EQ(ids(*searched), ids(*scan));
          auto folded = foldForSearch(q);
          ASSERT_TRUE(folded);
          // The index holds trigrams: shorter texts are never looked up there.
          if (std::count_if(folded->begin(), folded->end(), [](char ch) { return (ch & 0xC0) != 0x80; }) >= 3) {
            auto indexed = testing::searchBy(SearchWay::Index, tx, conv, q, 50);
            ASSERT_TRUE(indexed) << indexed.error().text();
            EXPECT_EQ(ids(*indexed), ids(*scan));
          }
        }
      }
    };
    check("as stored");
    EXPECT_EQ(ids(*tx.searchMessages("", "hello", 50)), (std::vector<std::string>{"hello2", "hello1"}));

    // A changed text is found by its new words only, a deleted message by none.
    ASSERT_FALSE(sql::exec(testing::connection(tx), "UPDATE messages SET body='Bonjour' WHERE msg_id='fr'"));
    ASSERT_FALSE(tx.deleteMessage(*tx.getMessage("hello1")));
    ASSERT_FALSE(tx.deleteConversation("bob"));
    check("after changes");
    EXPECT_EQ(ids(*tx.searchMessages("", "hello", 50)), (std::vector<std::string>{"hello2"}));
    EXPECT_EQ(ids(*tx.searchMessages("", "bonjour", 50)), (std::vector<std::string>{"fr"}));
    EXPECT_EQ(ids(*tx.searchMessages("", "école", 50)), (std::vector<std::string>{}));
  });
}

// Through the index the newest matches are the newest arrivals, shown by send time; a message that arrives
// late with an older send time (history from another device) can stand in for an older match there.
TEST_F(MessageTables, SearchOrderForLateArrivals) {
  inTx([](Tx& tx) {
    addConversation(tx, "bob");
    ASSERT_TRUE(*tx.insertMessage(msg("new", "bob", 200, "lunch at noon")));
    ASSERT_TRUE(*tx.insertMessage(msg("old", "bob", 100, "lunch yesterday")));  // arrived later, sent earlier
    EXPECT_EQ(ids(*tx.searchMessages("", "lunch", 5)), (std::vector<std::string>{"new", "old"}));
    EXPECT_EQ(ids(*tx.searchMessages("bob", "lunch", 5)), (std::vector<std::string>{"new", "old"}));
    EXPECT_EQ(ids(*tx.searchMessages("", "lunch", 1)), (std::vector<std::string>{"old"}));
  });
}

// In one conversation, a word that many newer messages of other conversations hold as well is still found:
// when the index's newest matches do not answer, the conversation's own messages are read.
TEST_F(MessageTables, SearchInAConversationPastOtherConversationsMatches) {
  inTx([](Tx& tx) {
    addConversation(tx, "bob");
    addConversation(tx, "carol");
    ASSERT_TRUE(*tx.insertMessage(msg("b1", "bob", 1, "see you at the cafe")));
    ASSERT_TRUE(*tx.insertMessage(msg("b2", "bob", 2, "the CAFE was closed")));
    for (int i = 0; i < 5'100; ++i) {
      ASSERT_TRUE(*tx.insertMessage(msg("c" + std::to_string(i), "carol", 10 + i, "cafe again")));
    }
    EXPECT_EQ(ids(*tx.searchMessages("bob", "café", 10)), (std::vector<std::string>{}));
    EXPECT_EQ(ids(*tx.searchMessages("bob", "cafe", 10)), (std::vector<std::string>{"b2", "b1"}));
    EXPECT_EQ(ids(*tx.searchMessages("bob", "cafe", 1)), (std::vector<std::string>{"b2"}));
    EXPECT_EQ(tx.searchMessages("carol", "cafe", 10)->size(), 10u);
    EXPECT_EQ(ids(*tx.searchMessages("carol", "see you", 10)), (std::vector<std::string>{}));
  });
}

// The bytes of every row of the search index's own tables.
Result<std::string> searchIndexBytes(Tx& tx) {
  std::string index;
  for (const char* q : {"SELECT block FROM message_search_data", "SELECT segid||term FROM message_search_idx"}) {
    sql::Stmt s(testing::connection(tx), nullptr);
    if (Error e = s.prepare(q)) return e;
    for (;;) {
      auto row = s.step();
      if (!row) return row.error();
      if (!*row) break;
      Bytes block = s.colBlob(0);
      index.append(block.begin(), block.end());
    }
  }
  return index;
}

constexpr std::string_view kSecret = "Zqxwvj";  // no trigram of it shares a letter with the kept messages'
constexpr std::string_view kSecretTrigrams[] = {"zqx", "qxw", "xwv", "wvj"};

// A file with a revoked message and a conversation of three secret messages among `kept` others, each kind
// stored in its own transaction, so that the index has several segments, as after days of use.
void fillSecrets(Store& st, int kept) {
  const std::string secret(kSecret);
  Error err = st.tx(base::Context::background(), [&](Tx& tx) -> Error {
    addConversation(tx, "bob");
    addConversation(tx, "carol");
    for (int i = 0; i < kept; ++i) EXPECT_TRUE(*tx.insertMessage(msg("k" + std::to_string(i), "bob", 10 + i, "kept")));
    return Error();
  });
  ASSERT_FALSE(err) << err.text();
  err = st.tx(base::Context::background(), [&](Tx& tx) -> Error {
    Message revoked = msg("m1", "bob", 1, secret + " one");
    revoked.label = secret + ".pdf";
    EXPECT_TRUE(*tx.insertMessage(revoked));
    for (int i = 2; i <= 4; ++i) {
      EXPECT_TRUE(*tx.insertMessage(msg("m" + std::to_string(i), "carol", i, secret + " " + std::to_string(i))));
    }
    EXPECT_TRUE(*tx.insertMessage(msg("m5", "bob", 5, "kept")));
    return Error();
  });
  ASSERT_FALSE(err) << err.text();
}

// Deleting messages takes their trigrams out of the index: nothing of them is left in the index's tables or
// anywhere in the file, as after deleting the message rows, and every other message is found as before. A
// conversation that is small beside the index takes each message's trigrams out where they lie; one that is
// large beside it is deleted with the index rewritten.
TEST(MessageSearchIndex, DeletedMessagesLeaveNoTrigramsBehind) {
  struct Case {
    const char* name;
    int kept;
  } cases[] = {{"conversation small beside the index", 1'000}, {"conversation large beside the index", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "plain.sqlite";  // unencrypted, so that the file's bytes can be searched
    {
      auto st = testing::openUnencrypted(path);
      ASSERT_TRUE(st) << st.error().text();
      fillSecrets(*st, c.kept);
      const std::vector<std::string> queries = {"kept", "ept", "1 2"};
      std::vector<std::vector<std::string>> before;
      Error err = st->tx(base::Context::background(), [&](Tx& tx) -> Error {
        EXPECT_EQ(ids(*tx.searchMessages("", std::string(kSecret), 10)),
                  (std::vector<std::string>{"m4", "m3", "m2", "m1"}));
        for (const auto& q : queries) before.push_back(ids(*tx.searchMessages("", q, 5'000)));
        if (Error e = tx.deleteMessage(*tx.getMessage("m1"))) return e;  // as revoking does
        if (Error e = tx.markRevoked("m1", "bob")) return e;
        return tx.deleteConversation("carol");
      });
      ASSERT_FALSE(err) << err.text();
      err = st->tx(base::Context::background(), [&](Tx& tx) -> Error {
        EXPECT_EQ(ids(*tx.searchMessages("", std::string(kSecret), 10)), (std::vector<std::string>{}));
        for (size_t i = 0; i < queries.size(); ++i) {
          EXPECT_EQ(ids(*tx.searchMessages("", queries[i], 5'000)), before[i]) << queries[i];
        }
        EXPECT_EQ(queryInt(testing::connection(tx), "SELECT v FROM message_search_config WHERE k='secure-delete'"), 1);
        auto index = searchIndexBytes(tx);
        if (!index) return index.error();
        for (std::string_view trigram : kSecretTrigrams) {
          EXPECT_EQ(index->find(trigram), std::string::npos) << trigram << " is still in the index";
        }
        EXPECT_NE(index->find("kep"), std::string::npos);  // the kept messages are
        return Error();
      });
      ASSERT_FALSE(err) << err.text();
      ASSERT_FALSE(st->close());
    }
    std::ifstream in(path, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(file.find(kSecret), std::string::npos) << kSecret << " is still in the file";
    for (std::string_view trigram : kSecretTrigrams) {
      EXPECT_EQ(file.find(trigram), std::string::npos) << trigram << " is still in the file";
    }
  }
}

// A large delete that fails half-way undoes all of it: the messages stay and are found, and the index takes
// out the trigrams of a later delete again.
TEST(MessageSearchIndex, FailedLargeDeleteUndoesEverything) {
  TempDir dir;
  auto st = testing::openUnencrypted(dir / "plain.sqlite");
  ASSERT_TRUE(st) << st.error().text();
  fillSecrets(*st, 2);
  Error err = st->tx(base::Context::background(), [&](Tx& tx) -> Error {
    // The last step fails: the messages are deleted by then, the index not yet rewritten.
    return sql::exec(
        testing::connection(tx),
        "CREATE TEMP TRIGGER fail BEFORE DELETE ON conversations BEGIN SELECT RAISE(ABORT,'disk gone'); END");
  });
  ASSERT_FALSE(err) << err.text();
  err = st->tx(base::Context::background(), [](Tx& tx) { return tx.deleteConversation("carol"); });
  EXPECT_NE(err.text().find("disk gone"), std::string::npos) << err.text();

  err = st->tx(base::Context::background(), [&](Tx& tx) -> Error {
    EXPECT_EQ(ids(*tx.searchMessages("", std::string(kSecret), 10)),
              (std::vector<std::string>{"m4", "m3", "m2", "m1"}));
    EXPECT_EQ(ids(*tx.listMessages("carol", 0, "", 10)), (std::vector<std::string>{"m2", "m3", "m4"}));
    EXPECT_TRUE(tx.getConversation("carol"));
    EXPECT_EQ(queryInt(testing::connection(tx), "SELECT v FROM message_search_config WHERE k='secure-delete'"), 1);
    if (Error e = sql::exec(testing::connection(tx), "DROP TRIGGER fail")) return e;
    // One message alone, after the failed large delete: its trigrams leave the index where they lie.
    if (Error e = tx.deleteMessage(*tx.getMessage("m2"))) return e;
    if (Error e = tx.deleteMessage(*tx.getMessage("m3"))) return e;
    if (Error e = tx.deleteMessage(*tx.getMessage("m4"))) return e;
    return tx.deleteMessage(*tx.getMessage("m1"));
  });
  ASSERT_FALSE(err) << err.text();
  err = st->tx(base::Context::background(), [&](Tx& tx) -> Error {
    auto index = searchIndexBytes(tx);
    if (!index) return index.error();
    for (std::string_view trigram : kSecretTrigrams) {
      EXPECT_EQ(index->find(trigram), std::string::npos) << trigram << " is still in the index";
    }
    return Error();
  });
  ASSERT_FALSE(err) << err.text();
}

TEST_F(MessageTables, PagesAndCursors) {
  inTx([](Tx& tx) {
    addConversation(tx, "bob");
    for (int i = 1; i <= 120; ++i) {
      char id[8];
      std::snprintf(id, sizeof id, "m%03d", i);
      ASSERT_TRUE(*tx.insertMessage(msg(id, "bob", 1000 + i, "x")));
    }
    auto page = tx.listMessages("bob", 0, "", 50);
    ASSERT_EQ(page->size(), 50u);
    EXPECT_EQ(page->front().id, "m071");
    EXPECT_EQ(page->back().id, "m120");
    auto prev = tx.listMessages("bob", page->front().sentTs, page->front().id, 50);
    EXPECT_EQ(prev->front().id, "m021");
    EXPECT_EQ(prev->back().id, "m070");
    auto byTime = tx.listMessages("bob", 1003, "", 50);
    EXPECT_EQ(ids(*byTime), (std::vector<std::string>{"m001", "m002"}));

    // Equal times are ordered by id.
    ASSERT_TRUE(*tx.insertMessage(msg("n1", "bob", 1050, "x")));
    auto tie = tx.listMessages("bob", 1050, "n1", 2);
    EXPECT_EQ(ids(*tie), (std::vector<std::string>{"m049", "m050"}));

    auto after = tx.messagesAfter(1050, "m050", 3);
    EXPECT_EQ(ids(*after), (std::vector<std::string>{"n1", "m051", "m052"}));
    EXPECT_EQ(*tx.countMessages(), 121u);
    EXPECT_EQ(*tx.newestTS(), 1120);
    EXPECT_EQ(*tx.newestIncomingTS("bob"), 1120);
    EXPECT_EQ(*tx.newestIncomingTS("nobody"), 0);
    EXPECT_EQ(tx.unreadIncoming("bob", 1118)->size(), 2u);
  });
}

TEST_F(MessageTables, ConversationKindsKeepTheirStoredValues) {
  inTx([](Tx& tx) {
    // Files written by earlier versions hold these numbers: each must keep reading back as the same kind.
    const std::pair<ConvKind, int64_t> cases[] = {{ConvKind::Direct, 1}, {ConvKind::Group, 2}};
    for (const auto& [kind, stored] : cases) {
      SCOPED_TRACE(stored);
      std::string id = "c" + std::to_string(stored);
      addConversation(tx, id, kind);
      EXPECT_EQ(test::queryInt(testing::connection(tx), "SELECT kind FROM conversations WHERE conv_id='" + id + "'"),
                stored);
      EXPECT_EQ(tx.getConversation(id)->kind, kind);
    }

    // A kind this version does not know is a clear error, for the row and for the list holding it.
    ASSERT_FALSE(sql::exec(testing::connection(tx), "INSERT INTO conversations(conv_id,kind,title) VALUES('x',7,'x')"));
    auto unknown = tx.getConversation("x");
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().is(ErrUnknownKind));
    EXPECT_EQ(unknown.error().text(), "conversation \"x\": store: unknown kind: conversation kind 7");
    EXPECT_TRUE(tx.listConversations().error().is(ErrUnknownKind));
    for (int64_t bad : {0, 3, -1}) EXPECT_TRUE(convKindFromStored(bad).error().is(ErrUnknownKind)) << bad;
  });
}

TEST_F(MessageTables, UnknownStoredMessageKindOrStatusIsAnError) {
  inTx([](Tx& tx) {
    addConversation(tx, "bob");
    ASSERT_TRUE(*tx.insertMessage(msg("m1", "bob", 100, "hi")));
    for (const char* change : {"UPDATE messages SET kind=9", "UPDATE messages SET status=-2"}) {
      SCOPED_TRACE(change);
      ASSERT_FALSE(sql::exec(testing::connection(tx), "SAVEPOINT s"));
      ASSERT_FALSE(sql::exec(testing::connection(tx), change));
      auto m = tx.getMessage("m1");
      ASSERT_FALSE(m);
      EXPECT_TRUE(m.error().is(ErrUnknownKind));
      EXPECT_EQ(m.error().text().rfind("message \"m1\": store: unknown kind: message ", 0), 0u) << m.error().text();
      ASSERT_FALSE(sql::exec(testing::connection(tx), "ROLLBACK TO s"));
      ASSERT_FALSE(sql::exec(testing::connection(tx), "RELEASE s"));
    }
    EXPECT_TRUE(tx.getMessage("m1"));
  });
}

TEST_F(MessageTables, ConversationOrderAndDeletion) {
  inTx([](Tx& tx) {
    addConversation(tx, "zed");  // no messages: last
    addConversation(tx, "carol");
    addConversation(tx, "bob");
    addConversation(tx, "g-1", ConvKind::Group);
    ASSERT_TRUE(*tx.insertMessage(msg("m1", "carol", 100, "x")));
    ASSERT_TRUE(*tx.insertMessage(msg("m2", "bob", 100, "y")));
    ASSERT_TRUE(*tx.insertMessage(msg("m3", "g-1", 50, "z")));
    auto list = tx.listConversations();
    std::vector<std::string> order;
    for (const auto& c : *list) order.push_back(c.id);
    EXPECT_EQ(order, (std::vector<std::string>{"bob", "carol", "g-1", "zed"}));

    // Avatar versions come from the peer's profile, for direct conversations only.
    ASSERT_TRUE(*tx.putProfile("bob", bytesOf("png"), 4));
    ASSERT_TRUE(*tx.putProfile("g-1", bytesOf("png"), 4));
    EXPECT_EQ(tx.getConversation("bob")->avatarVersion, 4u);
    EXPECT_EQ(tx.getConversation("g-1")->avatarVersion, 0u);

    // Upsert changes kind and title only.
    Conversation again;
    again.id = "bob";
    again.kind = ConvKind::Direct;
    again.title = "Bob B.";
    ASSERT_FALSE(tx.upsertConversation(again));
    EXPECT_EQ(tx.getConversation("bob")->title, "Bob B.");
    EXPECT_EQ(tx.getConversation("bob")->lastMsgId, "m2");

    ASSERT_FALSE(tx.putAttachmentData("m2", bytesOf("data")));
    ASSERT_TRUE(*tx.markSeen("bob:m2"));
    ASSERT_FALSE(tx.deleteConversation("bob"));
    EXPECT_TRUE(tx.getConversation("bob").error().is(ErrNotFound));
    EXPECT_TRUE(tx.getMessage("m2").error().is(ErrNotFound));
    EXPECT_TRUE(tx.attachmentData("m2").error().is(ErrNotFound));
    EXPECT_FALSE(*tx.markSeen("bob:m2"));  // the replay guard is not touched
    EXPECT_TRUE(tx.profile("bob"));
    EXPECT_TRUE(tx.deleteConversation("bob").is(ErrNotFound));
  });
}

TEST_F(MessageTables, AttachmentsAndFlags) {
  inTx([](Tx& tx) {
    addConversation(tx, "bob");
    ASSERT_TRUE(*tx.insertMessage(msg("m1", "bob", 1, "")));
    EXPECT_FALSE(tx.getMessage("m1")->downloaded);
    ASSERT_FALSE(tx.putAttachmentData("m1", bytesOf("v1")));
    ASSERT_FALSE(tx.putAttachmentData("m1", bytesOf("v2")));
    EXPECT_EQ(*tx.attachmentData("m1"), base::toBytes("v2"));
    ASSERT_FALSE(tx.setAttachmentFailed("m1"));
    ASSERT_FALSE(tx.setMessageExtra("m1", bytesOf("desc")));
    auto m = tx.getMessage("m1");
    EXPECT_TRUE(m->downloaded);
    EXPECT_TRUE(m->attFailed);
    EXPECT_EQ(m->extra, base::toBytes("desc"));
  });
}

TEST_F(MessageTables, ProfilesOnlyMoveToNewerVersions) {
  inTx([](Tx& tx) {
    EXPECT_TRUE(tx.profile("bob").error().is(ErrNotFound));
    EXPECT_TRUE(*tx.putProfile("bob", bytesOf("v5"), 5));
    EXPECT_FALSE(*tx.putProfile("bob", bytesOf("v3"), 3));
    EXPECT_FALSE(*tx.putProfile("bob", bytesOf("v5b"), 5));
    EXPECT_EQ(tx.profile("bob")->version, 5u);
    EXPECT_EQ(tx.profile("bob")->avatar, base::toBytes("v5"));
    EXPECT_TRUE(*tx.putProfile("carol", {}, 1));  // no avatar is stored as empty bytes
    EXPECT_TRUE(tx.profile("carol")->avatar.empty());

    EXPECT_EQ(*tx.profileSent("bob"), 0u);
    ASSERT_FALSE(tx.setProfileSent("bob", 2));
    ASSERT_FALSE(tx.setProfileSent("bob", 1));
    EXPECT_EQ(*tx.profileSent("bob"), 1u);

    // Versions beyond what the database holds are refused rather than wrapped around.
    EXPECT_TRUE(tx.putProfile("dave", {}, UINT64_MAX).error().is(base::ErrInvalidArgument));
  });
}

TEST_F(MessageTables, OutboxIdsNeverComeBack) {
  int64_t last = 0;
  inTx([&](Tx& tx) {
    auto a = tx.enqueueOutbox(bytesOf("a"));
    auto b = tx.enqueueOutbox(bytesOf("b"));
    ASSERT_TRUE(a && b);
    EXPECT_LT(*a, *b);
    ASSERT_FALSE(tx.deleteOutbox(*b));
    ASSERT_FALSE(tx.deleteOutbox(*b));
    last = *b;
  });
  inTx([&](Tx& tx) {
    auto c = tx.enqueueOutbox(bytesOf("c"));
    EXPECT_GT(*c, last);
    auto list = tx.listOutbox();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].payload, base::toBytes("a"));
    EXPECT_EQ((*list)[1].id, *c);
  });
}

TEST_F(MessageTables, ReplayGuard) {
  inTx([](Tx& tx) {
    EXPECT_TRUE(*tx.markSeen("bob:m1"));
    EXPECT_FALSE(*tx.markSeen("bob:m1"));
    EXPECT_TRUE(*tx.markSeen("carol:m1"));
  });
}

// The guard forgets keys by the server's clock, oldest first and a bounded number at a time, and never the
// newest kSeenKept; a key stays a repeat for as long as it is kept.
TEST_F(MessageTables, ReplayGuardIsBoundedByTheServersClock) {
  constexpr int64_t kDay = 86'400'000;
  constexpr int64_t kHorizon = 7 * kDay;
  constexpr int64_t t0 = 1'700'000'000'000;
  auto rows = [&] {
    int64_t n = -1;
    inTx([&](Tx& tx) { n = queryInt(testing::connection(tx), "SELECT COUNT(*) FROM seen"); });
    return n;
  };
  auto prune = [&](int64_t limit) {
    int64_t gone = -1;
    inTx([&](Tx& tx) {
      auto r = tx.pruneSeen(kHorizon, limit);
      ASSERT_TRUE(r) << r.error().text();
      gone = *r;
    });
    return gone;
  };
  // A day's worth of keys on each of the first 3 days, then as many again on day 10.
  const int64_t perDay = kSeenKept;
  inTx([&](Tx& tx) {
    for (int64_t day = 0; day < 3; ++day) {
      for (int64_t i = 0; i < perDay; ++i) {
        ASSERT_TRUE(*tx.markSeen("old:" + std::to_string(day) + "-" + std::to_string(i), t0 + day * kDay));
      }
    }
    ASSERT_TRUE(*tx.markSeen("day10:first", t0 + 10 * kDay));
    // An envelope the server took in long ago, taken in only now: it counts from the guard's clock, not its own.
    ASSERT_TRUE(*tx.markSeen("late:1", t0 - 30 * kDay));
    for (int64_t i = 0; i < perDay; ++i) ASSERT_TRUE(*tx.markSeen("new:" + std::to_string(i), t0 + 10 * kDay));
  });
  ASSERT_EQ(rows(), 4 * perDay + 2);

  EXPECT_EQ(prune(100), 100);  // a bounded number at a time
  EXPECT_EQ(prune(10 * perDay), 3 * perDay - 100);
  EXPECT_EQ(prune(10 * perDay), 0);
  EXPECT_EQ(rows(), perDay + 2);
  inTx([&](Tx& tx) {
    EXPECT_FALSE(*tx.markSeen("late:1"));  // recorded on day 10's clock
    EXPECT_FALSE(*tx.markSeen("new:0"));
    EXPECT_TRUE(*tx.markSeen("old:0-0"));  // forgotten
  });

  // However far the clock runs ahead, the newest kSeenKept keys stay.
  inTx([&](Tx& tx) { ASSERT_TRUE(*tx.markSeen("far", t0 + 400 * kDay)); });
  EXPECT_GT(prune(10 * perDay), 0);
  EXPECT_EQ(rows(), kSeenKept);
  inTx([&](Tx& tx) {
    EXPECT_FALSE(*tx.markSeen("far"));
    EXPECT_FALSE(*tx.markSeen("new:" + std::to_string(perDay - 1)));
  });
}

}  // namespace
}  // namespace quorl::store
