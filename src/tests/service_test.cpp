// The registry's transactions on a ledger: who may do what, the codes of
// refusals, the common errors of bad calls, and what reaches the state.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger.h"
#include "vask/service.h"

namespace vask_test {
namespace {

using vask::Privileges;
namespace m = vask::method;

// KA is the administrator in each ledger that starts with one, KB signs as the ordinary user, and
// KC never signs: it is a key with no user record until CallsFromAServiceSkipAuthorChecks adds
// one.
const tarvel_crypto::KeyPair KA = keys_of(0x00);
const tarvel_crypto::KeyPair KB = keys_of(0x01);
const tarvel_crypto::KeyPair KC = keys_of(0x02);

// Hashes the single byte `c`, so a letter identifies a document: using the same letter twice makes
// a duplicate, whoever the author is.
tarvel_crypto::Hash content(char c) { return tarvel_crypto::hash(std::vector<std::uint8_t>{std::uint8_t(c)}); }

// Everything here follows from `c` and `author`, the time included, so a second call with the same
// arguments gives an equal record. The state checks rely on this when they rebuild what was
// uploaded.
vask::DocumentInfo doc(char c, const tarvel_crypto::KeyPair& author) {
  return vask::DocumentInfo{content(c), std::string(1, c) + ".txt", 1, author.public_key(),
                            tarvel_proto::DateTime::from_civil({2021, 3, 4}, 1, 2, 3)};
}

vask::NewUser new_user(const tarvel_crypto::KeyPair& keys) { return vask::NewUser{"b", keys.public_key(), "e"}; }

const std::string OK = "ok";
// The trailing space is part of the expected text: outcomes read as kind, code, space,
// description, and the service's own errors have an empty description. service(6) gives "service:6
// ", which the exact comparisons need.
std::string service(int code) { return "service:" + std::to_string(code) + " "; }

// All steps share one ledger, so each outcome depends on the steps before it: KB's upload is
// refused with 8 until the grant, and with 8 again once KB is removed. Where two refusals could
// apply, the code shows which check comes first. For instance, KB without the privilege gets 8 for
// the existing document 'a', but 3 for the same upload after the grant.
TEST(VaskService, TransactionsInOrder) {
  Ledger ledger(vask::Config{{KA.public_key()}});
  const struct {
    const char* name;
    Tx tx;
    std::string outcome;
  } steps[] = {
      {"admin adds someone else", Ledger::tx(KA, m::ADD_USER, new_user(KB)), service(6)},
      {"user adds themselves", Ledger::tx(KB, m::ADD_USER, new_user(KB)), OK},
      {"user added again", Ledger::tx(KB, m::ADD_USER, vask::NewUser{"other", KB.public_key(), ""}), service(4)},
      {"user without upload", Ledger::tx(KB, m::UPLOAD, doc('x', KB)), service(8)},
      {"admin uploads", Ledger::tx(KA, m::UPLOAD, doc('a', KA)), OK},
      {"no privilege beats duplicate", Ledger::tx(KB, m::UPLOAD, doc('a', KB)), service(8)},
      {"admin's duplicate", Ledger::tx(KA, m::UPLOAD, doc('a', KA)), service(3)},
      {"author is not the signer", Ledger::tx(KA, m::UPLOAD, doc('z', KB)), service(9)},
      {"signer check before duplicate", Ledger::tx(KA, m::UPLOAD, doc('a', KB)), service(9)},
      {"non-admin removes", Ledger::tx(KB, m::REMOVE_USER, vask::RemoveUser{KB.public_key()}), service(5)},
      {"non-admin removes a missing key", Ledger::tx(KB, m::REMOVE_USER, vask::RemoveUser{KC.public_key()}),
       service(5)},
      {"non-admin sets", Ledger::tx(KB, m::SET_PRIVILEGES, vask::SetPrivileges{KB.public_key(), {}, 0}), service(5)},
      {"admin removes a missing key", Ledger::tx(KA, m::REMOVE_USER, vask::RemoveUser{KC.public_key()}), service(7)},
      {"admin sets for a missing key",
       Ledger::tx(KA, m::SET_PRIVILEGES, vask::SetPrivileges{KC.public_key(), {Privileges::Upload}, 0}), service(7)},
      {"admin grants upload",
       Ledger::tx(KA, m::SET_PRIVILEGES, vask::SetPrivileges{KB.public_key(), {Privileges::Upload}, 1}), OK},
      {"same grant with a new seed",
       Ledger::tx(KA, m::SET_PRIVILEGES, vask::SetPrivileges{KB.public_key(), {Privileges::Upload}, 2}), OK},
      {"user uploads", Ledger::tx(KB, m::UPLOAD, doc('b', KB)), OK},
      {"user's duplicate", Ledger::tx(KB, m::UPLOAD, doc('a', KB)), service(3)},
      {"method 5", Ledger::raw_tx(KB, 5, {}), "common:1 The method is absent in the service."},
      {"method 0", Ledger::raw_tx(KB, 0, {}), "common:1 The method is absent in the service."},
      {"admin removes the user", Ledger::tx(KA, m::REMOVE_USER, vask::RemoveUser{KB.public_key()}), OK},
      {"removed user uploads", Ledger::tx(KB, m::UPLOAD, doc('c', KB)), service(8)},
  };
  // A failed expectation doesn't stop the loop, so one wrong step can make later ones fail too;
  // look at the first name reported.
  for (const auto& step : steps) EXPECT_EQ(ledger.run(step.tx), step.outcome) << step.name;

  ledger.read([&](const auto& schema) {
    EXPECT_FALSE(schema.users.contains(KB.public_key()));
    // The removed user's document stays, with the hash of its transaction.
    auto b = schema.documents.get(content('b'));
    // Stops before `b` is dereferenced when the document is missing; the assertion leaves only
    // this lambda, not the whole test.
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->info, doc('b', KB));
    // Builds the upload again from the same keys and record, which matches only if equal inputs
    // always give the same transaction hash, signature included.
    EXPECT_EQ(b->tx_hash, Ledger::tx(KB, m::UPLOAD, doc('b', KB)).object_hash());
    // The record still names KA as author, although uploads of 'a' naming KB were tried before and
    // after the grant.
    EXPECT_EQ(schema.documents.get(content('a'))->info, doc('a', KA));
    // 'x' was refused for lack of privilege and 'z' for its author; neither refusal may leave a
    // record behind.
    EXPECT_FALSE(schema.documents.contains(content('x')));
    EXPECT_FALSE(schema.documents.contains(content('z')));
  });
}

TEST(VaskService, AddUserStoresNoPrivileges) {
  Ledger ledger(vask::Config{{KA.public_key()}});
  ASSERT_EQ(ledger.run(Ledger::tx(KB, m::ADD_USER, vask::NewUser{"Bee", KB.public_key(), "b@x"})), OK);
  ledger.read([&](const auto& schema) {
    // Compares the whole record, so the empty privileges are checked along with the name, key and
    // last field. A new user therefore can't upload until an administrator grants it.
    EXPECT_EQ(schema.users.get(KB.public_key()), (vask::User{"Bee", KB.public_key(), {}, "b@x"}));
  });
}

TEST(VaskService, MalformedArgumentsChangeNothing) {
  Ledger ledger(vask::Config{{KA.public_key()}});
  const auto before = ledger.state_hash();
  const std::vector<std::uint8_t> garbage{0x0a, 0x05, 0x01};
  // Methods 1 to 4 are the ones that exist; 0 and 5 are answered as absent in TransactionsInOrder.
  // Only the prefix is compared, because the detail after it may differ between argument types.
  for (std::uint32_t method = 1; method <= 4; ++method) {
    const auto outcome = ledger.run(Ledger::raw_tx(KA, method, garbage));
    EXPECT_TRUE(outcome.starts_with(
        "common:3 Malformed arguments for calling a service interface method: "))
        << method << ": " << outcome;
  }
  // A user whose key is 31 bytes long is refused by the record's check.
  EXPECT_EQ(ledger.run(Ledger::raw_tx(KB, m::ADD_USER, {0x12, 0x02, 0x0a, 0x00})),
            "common:3 Malformed arguments for calling a service interface method: Wrong PublicKey size");
  // One comparison covers all five refused calls, since any change to the merkelised state would
  // alter the hash.
  EXPECT_EQ(ledger.state_hash(), before);
}

TEST(VaskService, WithoutAdministrators) {
  // The instance starts from empty argument bytes instead of an encoded Config, which must be
  // accepted and leave it with no administrators.
  Ledger ledger(std::vector<std::uint8_t>{});
  EXPECT_EQ(ledger.run(Ledger::tx(KB, m::ADD_USER, new_user(KB))), OK);
  EXPECT_EQ(ledger.run(Ledger::tx(KB, m::REMOVE_USER, vask::RemoveUser{KB.public_key()})), service(5));
  EXPECT_EQ(ledger.run(Ledger::tx(KA, m::SET_PRIVILEGES, vask::SetPrivileges{KB.public_key(), {}, 0})), service(5));
  // With no administrator nobody can grant the upload privilege, so the unregistered KA and the
  // registered KB both get 8.
  EXPECT_EQ(ledger.run(Ledger::tx(KA, m::UPLOAD, doc('a', KA))), service(8));
  EXPECT_EQ(ledger.run(Ledger::tx(KB, m::UPLOAD, doc('a', KB))), service(8));
}

// The hook makes its call as a service, with no signing author. The checks that compare the caller
// with an administrator or with the new user's key don't apply then, whereas a signed transaction
// would get 5 or 6.
TEST(VaskService, CallsFromAServiceSkipAuthorChecks) {
  Ledger ledger(vask::Config{{KA.public_key()}});
  ASSERT_EQ(ledger.run(Ledger::tx(KB, m::ADD_USER, new_user(KB))), OK);
  // Another service may remove a user though it is no administrator...
  ledger.hook->call = HookCall::Call{"", m::REMOVE_USER, mdb::to_bytes(vask::RemoveUser{KB.public_key()})};
  EXPECT_EQ(ledger.hook_block(), OK);
  ledger.read([&](const auto& schema) {
    EXPECT_FALSE(schema.users.contains(KB.public_key()));
  });
  // ...and add someone else, but an upload outside a transaction stops.
  ledger.hook->call = HookCall::Call{"", m::ADD_USER, mdb::to_bytes(new_user(KC))};
  EXPECT_EQ(ledger.hook_block(), OK);
  ledger.hook->call = HookCall::Call{"", m::UPLOAD, mdb::to_bytes(doc('h', KC))};
  // This is reported as "unexpected" and not as a service code. A document record keeps the hash
  // of its transaction, and a hook's call has none.
  EXPECT_EQ(ledger.hook_block(), "unexpected Not a transaction");
  ledger.read([&](const auto& schema) {
    // KC's record comes from the earlier successful call and must survive the failed upload after
    // it.
    EXPECT_TRUE(schema.users.contains(KC.public_key()));
    EXPECT_FALSE(schema.documents.contains(content('h')));
  });
}

TEST(VaskService, Configure) {
  Ledger ledger(vask::Config{{KA.public_key()}});
  ASSERT_EQ(ledger.run(Ledger::tx(KB, m::ADD_USER, new_user(KB))), OK);
  // Taken after KB is added, so that only the configure calls lie between this hash and the
  // comparison below.
  const auto before = ledger.state_hash();
  const auto configure = std::string(tarvel_builtin::CONFIGURE_INTERFACE_NAME);
  // Method 0 verifies a configuration and method 1 applies it. The apply comes last because it
  // replaces the administrators that the checks after the loop depend on.
  const struct {
    const char* name;
    HookCall::Call call;
    std::string outcome;
  } calls[] = {
      {"verify an empty list", {configure, 0, {}}, OK},
      {"verify garbage", {configure, 0, {0x0a, 0x05}}, "common:3 Malformed arguments for calling a service "
                                                         "interface method: "},
      {"method 2", {configure, 2, {}}, "common:1 The method is absent in the service."},
      {"another interface", {"tarvel.Other", 1, {}}, "common:0 The interface is absent in the service."},
      {"apply KB as the only admin", {configure, 1, mdb::to_bytes(vask::Config{{KB.public_key()}})}, OK},
  };
  // Outcomes are compared as prefixes, since the malformed case leaves out the decoder's own
  // detail.
  for (const auto& c : calls) {
    ledger.hook->call = c.call;
    EXPECT_TRUE(ledger.hook_block().starts_with(c.outcome)) << c.name;
  }
  // Leaves the hook without a call, so the transactions below run with no configure call beside
  // them.
  ledger.hook->call.reset();
  // The configuration is not merkelised.
  EXPECT_EQ(ledger.state_hash(), before);
  // The new list replaces the old one instead of extending it: KA loses its rights at once, and
  // KB, now the administrator, gains them.
  EXPECT_EQ(ledger.run(Ledger::tx(KA, m::REMOVE_USER, vask::RemoveUser{KB.public_key()})), service(5));
  EXPECT_EQ(ledger.run(Ledger::tx(KB, m::SET_PRIVILEGES, vask::SetPrivileges{KB.public_key(), {}, 0})), OK);
  EXPECT_EQ(ledger.run(Ledger::tx(KA, m::UPLOAD, doc('a', KA))), service(8));
  // KB's stored privileges were just set to none, so this upload passes through the
  // administrator's role alone.
  EXPECT_EQ(ledger.run(Ledger::tx(KB, m::UPLOAD, doc('a', KB))), OK);
  // Shows that the hash does react to stored data, so the equality above isn't met merely because
  // the hash never changes.
  EXPECT_NE(ledger.state_hash(), before);
}

}  // namespace
}  // namespace vask_test
