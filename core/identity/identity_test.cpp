/*
 * Tests the path from typed text to signed device record: folding of names and phrases, the
 * mnemonic code, key derivation, and device keys. Most tests are tables whose case name is printed
 * on failure. Fixed phrases and one fixed public key pin results that must not drift, while the
 * random generators are tested by properties such as length, validity and inequality. Derivations
 * use the small ProfileTest, apart from a single run with ProfileV1.
 */
#include "core/identity/identity.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <sstream>

#include "core/base/json.h"
#include "core/identity/bip39.h"
#include "proto/sig/sig.h"

namespace quorl::identity {
namespace {

// The mnemonic of 16 zero bytes. Eleven words have index 0; the last holds 7 zero bits and the
// 4-bit checksum 3, which is the index of "about".
const std::string kAbandon12 =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
// The well-known 24-word mnemonic of 32 bytes of 0x7f.
const std::string kValid24 =
    "legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth useful legal "
    "winner thank year wave sausage worth title";

// Splits on any run of white space, so it only counts and lists words; it would not notice a
// double space, which Valid refuses.
std::vector<std::string> words(std::string_view phrase) {
  std::vector<std::string> out;
  std::stringstream ss{std::string(phrase)};
  for (std::string w; ss >> w;) out.push_back(w);
  return out;
}

TEST(IdentityUsername, Normalisation) {
  struct Case {
    const char* name;
    std::string in;
    const char* want;  // null: invalid
  };
  std::vector<Case> cases = {
      {"spaces around", "  Alice_1  ", "alice_1"},
      {"tabs and line breaks around", "\t\nbob\r\n", "bob"},
      {"ideographic space around", "\u3000carol\u3000", "carol"},
      {"full-width letters", "\uff21\uff2c\uff29\uff23\uff25", "alice"},
      {"dotted capital I lower-cases per code point", "\u0130stanbul", "istanbul"},
      {"three characters", "abc", "abc"},
      {"32 characters", std::string(32, 'a'), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"2 characters", "ab", nullptr},
      {"33 characters", std::string(33, 'a'), nullptr},
      {"hyphen", "al-ice", nullptr},
      {"inner space", "al ice", nullptr},
      {"accented letter", "jos\u00e9", nullptr},
      {"empty", "", nullptr},
      {"white space only", "   ", nullptr},
      {"invalid UTF-8",
       "ali\xff"
       "ce",
       nullptr},
  };
  for (auto& c : cases) {
    auto r = NormalizeUsername(c.in);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      // Prints the accepted name if a bad input gets through.
      ASSERT_FALSE(r.ok()) << c.name << " gave " << *r;
      EXPECT_TRUE(r.error().is(ErrInvalidUsername)) << c.name;
      // Pins the exact text as well as the sentinel.
      EXPECT_EQ(r.error().text(), "identity: invalid username");
    }
  }
}

TEST(IdentityPassphrase, Normalisation) {
  struct Case {
    const char* name;
    std::string in;
  };
  // Each row must fold to the same canonical bytes, since these bytes are what gets stretched: a
  // single extra space left in would lead to a different key.
  std::vector<Case> cases = {
      {"canonical", kAbandon12},
      {"upper case", "ABANDON ABANDON ABANDON ABANDON ABANDON ABANDON ABANDON ABANDON ABANDON ABANDON ABANDON ABOUT"},
      {"several spaces and line breaks",
       "abandon   abandon\nabandon\r\nabandon\tabandon abandon  abandon abandon abandon abandon abandon   about"},
      {"leading and trailing spaces", "  " + kAbandon12 + " \n"},
      {"full-width letters",
       "\uff41\uff42\uff41\uff4e\uff44\uff4f\uff4e" + kAbandon12.substr(std::string("abandon").size())},
  };
  for (auto& c : cases) EXPECT_EQ(NormalizePassphrase(c.in).view(), kAbandon12) << c.name;
}

// Entropy-to-mnemonic cases checked against an independent implementation (Debian's python3-mnemonic).
TEST(IdentityBip39, MatchesIndependentImplementation) {
  // Hexadecimal, so 32, 40, 48, 56 and 64 digits are 16, 20, 24, 28 and 32 bytes, covering all
  // five phrase lengths from 12 to 24 words. The all-zero and all-one rows reach the first and
  // last words of the list.
  std::vector<std::string> entropies = {
      std::string(32, '0'),
      std::string(32, 'f'),
      "7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
      "80808080808080808080808080808080",
      "9e885d952ad362caeb4efe34a8e91bd2",
      "0123456789abcdef0123456789abcdef01234567",
      "6610b25967cdcca9d59875f5cb50b0ea75433311869e930b",
      "00112233445566778899aabbccddeeff0011223344556677889900aa",
      "68a79eaca2324873eacc50cb9c6eca8cc68ea5d936f98787c60c7ebc74e6ce7c",
      std::string(64, 'f'),
  };
  // Goes inside double quotes on a shell command line, so it uses only single quotes and no dollar
  // signs or backticks. With -c, argv[0] is not an entropy, hence argv[1:].
  std::string script =
      "import sys\nfrom mnemonic import Mnemonic\nm = Mnemonic('english')\n"
      "for h in sys.argv[1:]:\n    print(m.to_mnemonic(bytes.fromhex(h)))\n";
  std::string cmd = "/usr/bin/python3 -c \"" + script + "\"";
  for (auto& e : entropies) cmd += " " + e;
  // Hides the Python traceback when the module is not installed; the exit status still shows the
  // failure.
  cmd += " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<std::string> theirs;
  // Large enough for a whole line: 24 words of at most 8 letters with 23 spaces are 215
  // characters.
  char line[1024];
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    theirs.push_back(s);
  }
  int rc = pclose(p);
  // A missing interpreter or module skips the test, as does a short output; both are decided
  // before any phrase is compared. A phrase that differs still fails below.
  if (rc != 0 || theirs.size() != entropies.size()) {
    GTEST_SKIP() << "python3-mnemonic not usable at /usr/bin/python3 (rc " << rc << "): cross-check skipped";
  }
  for (size_t i = 0; i < entropies.size(); ++i) {
    auto entropy = base::hexDecode(entropies[i]);
    ASSERT_TRUE(entropy.ok());
    SecretBytes ours = bip39::ToMnemonic(*entropy);
    EXPECT_EQ(ours.view(), theirs[i]) << entropies[i];
    // Also feeds our own output back, so the encoder and the checker have to agree with each
    // other.
    EXPECT_TRUE(bip39::Valid(ours.view())) << entropies[i];
  }
}

TEST(IdentityBip39, ValidityTable) {
  auto w = words(kAbandon12);
  auto join = [](const std::vector<std::string>& ws) {
    std::string s;
    // The separator is left out only while the result is still empty, so there is no leading space
    // for Valid to refuse.
    for (auto& x : ws) s += (s.empty() ? "" : " ") + x;
    return s;
  };
  std::vector<std::string> eleven(w.begin(), w.end() - 1);
  std::vector<std::string> unknown = w;
  unknown[3] = "abandonx";
  std::vector<std::string> badChecksum = w;
  badChecksum.back() = "abandon";  // abandon x12 has a wrong checksum
  std::vector<std::string> thirteen = w;
  // All 13 words are in the list, so only the word count, not a multiple of 3, can refuse this
  // phrase.
  thirteen.push_back("about");

  struct Case {
    const char* name;
    std::string phrase;
    bool valid;
  };
  // Each refused row breaks one rule. The 15-word row has a permitted length and known words, so
  // it gets as far as the checksum. The double space produces an empty word, and the capital
  // letter is refused because Valid does no folding of its own.
  std::vector<Case> cases = {
      {"12 words", kAbandon12, true},
      {"24 words", kValid24, true},
      {"15 words", "legal winner thank year wave sausage worth useful legal winner thank year wave sausage wolf",
       false},
      {"11 words", join(eleven), false},
      {"13 words", join(thirteen), false},
      {"word outside the list", join(unknown), false},
      {"wrong last word (checksum)", join(badChecksum), false},
      {"double space", "abandon  " + kAbandon12.substr(8), false},
      {"upper case (not normalised)", "Abandon" + kAbandon12.substr(7), false},
      {"empty", "", false},
  };
  for (auto& c : cases) EXPECT_EQ(bip39::Valid(c.phrase), c.valid) << c.name;

  // Every 15-word mnemonic made from 20 bytes is valid.
  SecretBytes fifteen = bip39::ToMnemonic(base::Bytes(20, 0x42));
  // 20 bytes are 160 bits plus 5 of checksum: 165 / 11 = 15 words.
  EXPECT_EQ(words(fifteen.view()).size(), 15u);
  EXPECT_TRUE(bip39::Valid(fifteen.view()));
}

// WordIndex does a binary search, so a list out of order would make some valid words impossible to
// find.
TEST(IdentityBip39, WordListIsSortedAndComplete) {
  EXPECT_EQ(bip39::kEnglish.front(), "abandon");
  EXPECT_EQ(bip39::kEnglish.back(), "zoo");
  EXPECT_TRUE(std::is_sorted(bip39::kEnglish.begin(), bip39::kEnglish.end())) << "lookup needs a sorted list";
  EXPECT_EQ(bip39::WordIndex("zoo"), 2047);
  // Sorts after "zoo", so the search ends at end(): the case that must not be dereferenced.
  EXPECT_EQ(bip39::WordIndex("zooo"), -1);
}

// Everything is compared with one canonical derivation, which is wiped only at the end, after its
// last use.
TEST(IdentityDerive, InputVariantsGiveTheSameKey) {
  auto canonical = Derive("alice", kAbandon12, ProfileTest);
  ASSERT_TRUE(canonical.ok()) << canonical.error().text();
  EXPECT_EQ(canonical->Username, "alice");
  EXPECT_EQ(canonical->Profile, ProfileTest);
  EXPECT_EQ(canonical->Sign.size(), 64u);

  // The key must never change for the same inputs: accounts depend on it. (Computed once outside this code:
  // libargon2 for the stretch, then HKDF and Ed25519 from python3-cryptography.)
  EXPECT_EQ(base::hexEncode(canonical->Public()), "0119ec9950635a9e2720e4c173bfbd8daadfd6138a32bd1b98f6f278f8374603");

  struct Case {
    const char* name;
    std::string user, phrase;
  };
  // Differences in case and spacing must vanish before the salt and the stretch, so the whole
  // private key has to match, not just the name.
  std::vector<Case> same = {
      {"upper-case passphrase, spaced username", " ALICE ",
       "ABANDON ABANDON ABANDON ABANDON ABANDON ABANDON ABANDON ABANDON ABANDON ABANDON ABANDON ABOUT"},
      {"line breaks and runs of spaces", "alice",
       "\n  abandon abandon\n\nabandon abandon  abandon abandon abandon abandon abandon abandon abandon about  "},
  };
  for (auto& c : same) {
    auto other = Derive(c.user, c.phrase, ProfileTest);
    ASSERT_TRUE(other.ok()) << c.name;
    EXPECT_TRUE(base::equalConstantTime(other->Sign.span(), canonical->Sign.span())) << c.name;
  }

  // One changed letter in the name alters only the salt, which must be enough to give another key.
  auto otherUser = Derive("alicf", kAbandon12, ProfileTest);
  ASSERT_TRUE(otherUser.ok());
  EXPECT_NE(otherUser->Public(), canonical->Public());

  auto longPhrase = Derive("alice", kValid24, ProfileTest);
  ASSERT_TRUE(longPhrase.ok()) << "a valid 24-word mnemonic is accepted";
  EXPECT_NE(longPhrase->Public(), canonical->Public());

  canonical->Wipe();
  // Reads the field after Wipe to see that the key bytes were overwritten.
  for (auto b : canonical->Sign.span()) ASSERT_EQ(b, 0);
}

TEST(IdentityDerive, Refusals) {
  struct Case {
    const char* name;
    std::string user, phrase;
    const base::Sentinel* want;
  };
  // Each row is wrong in one respect, so the error shows which check refused it. substr(8) cuts
  // off the first "abandon " and leaves 11 words; cutting 5 characters from the end removes
  // "about", and the "abandon" put in its place makes the checksum wrong.
  std::vector<Case> cases = {
      {"invalid username", "a", kAbandon12, &ErrInvalidUsername},
      {"11 words", "alice", kAbandon12.substr(8), &ErrInvalidPassphrase},
      {"word outside the list", "alice", "abandonx" + kAbandon12.substr(7), &ErrInvalidPassphrase},
      {"bad checksum", "alice", kAbandon12.substr(0, kAbandon12.size() - 5) + "abandon", &ErrInvalidPassphrase},
      {"empty passphrase", "alice", "", &ErrInvalidPassphrase},
  };
  for (auto& c : cases) {
    auto r = Derive(c.user, c.phrase, ProfileTest);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().is(*c.want)) << c.name << ": " << r.error().text();
  }
  EXPECT_EQ(Derive("alice", "one two", ProfileTest).error().text(), "identity: invalid passphrase");
}

// The one derivation with the real parameters (512 MiB, 3 passes, 4 lanes).
TEST(IdentityDerive, ProfilesGiveDifferentKeys) {
  // The salt depends on the name and not on the profile, so here the Argon2id parameters alone
  // make the keys differ.
  auto test = Derive("alice", kAbandon12, ProfileTest);
  auto v1 = Derive("alice", kAbandon12, ProfileV1);
  ASSERT_TRUE(test.ok() && v1.ok()) << v1.error().text();
  EXPECT_NE(test->Public(), v1->Public());
  EXPECT_EQ(v1->Profile.Version, 1u);
}

// 0 and 2 are the neighbours of a known version and must give none. The memory and lane values are
// pinned because changing them would change the key of every account derived with version 1;
// 524288 KiB are 512 MiB.
TEST(IdentityProfile, ByVersion) {
  EXPECT_EQ(ProfileByVersion(1), ProfileV1);
  EXPECT_EQ(ProfileByVersion(255), ProfileTest);
  EXPECT_FALSE(ProfileByVersion(0).has_value());
  EXPECT_FALSE(ProfileByVersion(2).has_value());
  EXPECT_EQ(ProfileV1.MemoryKiB, 524288u);
  EXPECT_EQ(ProfileV1.Threads, 4);
}

TEST(IdentityPassphrase, NewPassphrases) {
  base::Bytes entropy = base::toBytes("mouse movements");
  // The same user entropy twice: the phrases can differ only through the system's random bytes.
  // The empty input shows that user entropy is optional.
  auto a = NewPassphrase(entropy);
  auto b = NewPassphrase(entropy);
  auto empty = NewPassphrase({});
  ASSERT_TRUE(a.ok() && b.ok() && empty.ok());
  EXPECT_NE(a->view(), b->view());
  // Pointers into the results, so the phrases are checked in place without copying them.
  for (auto* p : {&*a, &*b, &*empty}) {
    auto ws = words(p->view());
    EXPECT_EQ(ws.size(), 12u);
    for (auto& w : ws) EXPECT_GE(bip39::WordIndex(w), 0) << w;
    EXPECT_TRUE(bip39::Valid(p->view()));
  }
  // Closes the loop: a generated phrase is accepted by the derivation that it is meant for.
  EXPECT_TRUE(Derive("alice", a->view(), ProfileTest).ok());
}

TEST(IdentityDevice, RecordAndSignatures) {
  auto account = Derive("alice", kAbandon12, ProfileTest);
  ASSERT_TRUE(account.ok());
  Device d = NewDevice();
  EXPECT_TRUE(sig::ValidDeviceID(d.ID)) << d.ID;
  EXPECT_EQ(d.Key.size(), 64u);
  EXPECT_EQ(d.DH.bytes().size(), 32u);
  // A second device must get another id, as ids are random and not derived from the account.
  EXPECT_NE(NewDevice().ID, d.ID);

  wire::v1::DeviceRecord rec = d.Record(*account);
  EXPECT_EQ(rec.device_id(), d.ID);
  EXPECT_EQ(rec.sig_add_dev().size(), 64u);
  auto dhPub = d.DH.publicKey();
  EXPECT_EQ(rec.device_dh_pub(), std::string(dhPub.begin(), dhPub.end()));
  // The same record is verified under two accounts. Bob shares Alice's passphrase but has another
  // name, hence another key, so the signature must fail for him.
  EXPECT_TRUE(sig::VerifyDeviceRecord(account->Public(), &rec).ok());
  auto other = Derive("bob", kAbandon12, ProfileTest);
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(sig::VerifyDeviceRecord(other->Public(), &rec).is(sig::ErrInvalidSignature));

  wire::v1::SignedPreKey spk;
  auto prekey = cryptox::NewX25519().publicKey();
  spk.set_spk_id(3);
  spk.set_pub(std::string(prekey.begin(), prekey.end()));
  // The id signed here must equal the one set in the message, because the signature covers both
  // the id and the prekey.
  Bytes s = d.SignSPK(3, prekey);
  spk.set_sig(std::string(s.begin(), s.end()));
  // Verified with the device's public key, not the account's.
  EXPECT_TRUE(sig::VerifySPK(d.KeyPub(), &spk).ok());
}

TEST(IdentityDevice, MarshalRoundTripAndErrors) {
  Device d = NewDevice();
  SecretBytes json = d.Marshal();
  // Pins the order of the fields in the stored form, which a comparison of parsed values would not
  // notice.
  EXPECT_TRUE(json.view().starts_with("{\"id\":\"" + d.ID + "\",\"key\":\"")) << "key order id, key, dh";
  auto back = UnmarshalDevice(json.span());
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->ID, d.ID);
  EXPECT_TRUE(base::equalConstantTime(back->Key.span(), d.Key.span()));
  EXPECT_TRUE(base::equalConstantTime(back->DH.bytes().span(), d.DH.bytes().span()));

  // Filler bytes are enough here, since these cases turn on the decoded lengths: 32 or 64 for key,
  // 32 or 31 for dh.
  std::string key32 = base::base64Encode(base::Bytes(32, 1)), key64 = base::base64Encode(base::Bytes(64, 1));
  std::string dh32 = base::base64Encode(base::Bytes(32, 2)), dh31 = base::base64Encode(base::Bytes(31, 2));
  struct Case {
    const char* name;
    std::string json;
    const base::Sentinel* want;
  };
  // All fields are read before any length is checked, so a missing or undecodable field gives the
  // JSON error. The 31-byte dh row needs a 64-byte key to get past the key check and reach its
  // own.
  std::vector<Case> cases = {
      {"32-byte key", R"({"id":"x","key":")" + key32 + R"(","dh":")" + dh32 + "\"}", &ErrBadDeviceKey},
      {"31-byte dh", R"({"id":"x","key":")" + key64 + R"(","dh":")" + dh31 + "\"}", &cryptox::ErrBadPrivateKey},
      {"not JSON", "{", &base::ErrBadJson},
      {"missing dh", R"({"id":"x","key":")" + key64 + "\"}", &base::ErrBadJson},
      {"key not Base64", R"({"id":"x","key":"***","dh":")" + dh32 + "\"}", &base::ErrBadJson},
  };
  for (auto& c : cases) {
    auto r = UnmarshalDevice(base::bytesOf(c.json));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().is(*c.want)) << c.name << ": " << r.error().text();
  }
  EXPECT_EQ(UnmarshalDevice(base::bytesOf(cases[0].json)).error().text(), "identity: bad device key");
  // The id is taken as it is.
  auto loose = UnmarshalDevice(base::bytesOf(R"({"id":"x","key":")" + key64 + R"(","dh":")" + dh32 + "\"}"));
  ASSERT_TRUE(loose.ok());
  // NewDevice makes ids of 32 hexadecimal digits, but loading does not require that form.
  EXPECT_EQ(loose->ID, "x");
}

}  // namespace
}  // namespace quorl::identity
