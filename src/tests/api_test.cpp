// The registry's ledger endpoints and request readers, served over loopback.

#include <gtest/gtest.h>

#include "served.h"
#include "vask/service.h"

namespace vask_test {
namespace {

using vask::Privileges;
namespace m = vask::method;

// Checks what clients get back from the registry's read endpoints, comparing answers with fixed
// keys and signatures. The vectors test compares the keys and most signatures with what the crypto
// library makes, so that a later refusal points at the endpoint and not at the test data. The
// Served tests then send requests to the running service: signed reads on a ledger without users
// or documents, pages over one filled by transactions, and malformed input. What a signature
// covers differs by route: the looked-up key for user, the asker's own key for users and
// documents, the document id for document.
const std::string PK_A = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";
const std::string PK_B = "8a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c";
const std::string H_HI = "8f434346648f6b96df89dda901c5176b10a6d83961dd3c1ac88b59b2dc327aa4";
const std::string SIG_A_PK_A =
    "63145222a1f366ce657e65989b4f7074a4bc4093d2ba71ff1a3b72fcc40de4f43707e1e40de32db295cb584f6a6f060f19c35dd69046686a560315b5d25e9106";
// A's signature over the 64 hex characters of its key instead of the key's bytes: a correct
// signature of the wrong message, for the refusal test.
const std::string SIG_A_HEX_A =
    "3f077795f656c8f6807d920538b1aa04bc246c558ba844dfe39ae9037c2ef8fbf4ef4680db459b7d8ae08e339a646a9510e7e3ef9132006de863086271126307";
const std::string SIG_B_PK_B =
    "141844f27d26126461f359e91d473fc9e550f8e0a7982dd66869faefaed84812322e99eb20a2cb774e93735f1ab0b0c6d78c4d42f456e2ff4fcb15bd5183b80a";
const std::string SIG_A_PK_B =
    "a35e28b2b1cb30d30640a0a5edb85253560f8343f4950eb0309aa7409c3fce4654ffb2b27492d5381202f462444ae4de9401e35f9fbb772c584ad3389beb9a07";
const std::string SIG_A_H_HI =
    "091c334e73e0afdd87fcfc45ef35a2702d09ce25bb820bb20e4130953b91937c14c0ef8365b1933912f9a6ec226f01bf106bab2dd347d135f3b51689340d2b0a";

// The expected body is compared as text, so the order of the fields and of the privileges is part
// of the check.
const std::string ADMIN_A = R"({"name":"Admin","public_key":")" + PK_A +
                            R"(","privileges":["Upload","Download","GetInfo"],"email":""})";

TEST(VaskApiVectors, KeysAndSignaturesAreTheGivenOnes) {
  EXPECT_EQ(key_a().public_key().to_hex(), PK_A);
  EXPECT_EQ(key_b().public_key().to_hex(), PK_B);
  // H_HI is the hash of two bytes, 'h' and 'i', without a terminating zero.
  EXPECT_EQ(tarvel_crypto::hash(std::vector<std::uint8_t>{'h', 'i'}).to_hex(), H_HI);
  EXPECT_EQ(sign_of(key_a(), key_a().public_key()), SIG_A_PK_A);
  // Signs the characters of the hex text; the cast only lets them be viewed as bytes.
  EXPECT_EQ(sign_hex(key_a(), tarvel_crypto::ByteSpan(reinterpret_cast<const std::uint8_t*>(PK_A.data()), PK_A.size())),
            SIG_A_HEX_A);
  EXPECT_EQ(sign_of(key_b(), key_b().public_key()), SIG_B_PK_B);
  EXPECT_EQ(sign_of(key_a(), key_b().public_key()), SIG_A_PK_B);
}

TEST(VaskApiReaders, JsonNullIsEmptyAndAStringIsTheWrongType) {
  // Left without its closing brace so that each case can append its own fields.
  const std::string head = R"({"asker_public_key":")" + PK_B + R"(","signature":")" + SIG_B_PK_B + "\"";
  const auto null_skip = tarvel_records::from_json<vask::UsersQuery>(head + R"(,"skip":null,"count":0})");
  ASSERT_TRUE(null_skip.has_value());
  // A null reads as no value, while 0 stays a value of its own. The paging test depends on the
  // difference: count=0 gives an empty page, no count gives all users.
  EXPECT_EQ(null_skip->skip, std::nullopt);
  EXPECT_EQ(null_skip->count, 0u);
  const auto text_skip = tarvel_records::from_json<vask::UsersQuery>(head + R"(,"skip":"1"})");
  ASSERT_FALSE(text_skip.has_value());
  EXPECT_NE(text_skip.error().message().find("invalid type: string \"1\""), std::string::npos)
      << text_skip.error().message();
  // %2B5 decodes to +5, and the plus sign is accepted as part of the number. The count, left out
  // here, reads as no value.
  const auto from_query = tarvel_records::from_query<vask::UsersQuery>("asker_public_key=" + PK_B +
                                                                        "&signature=" + SIG_B_PK_B + "&skip=%2B5");
  ASSERT_TRUE(from_query.has_value());
  EXPECT_EQ(from_query->skip, 5u);
  EXPECT_EQ(from_query->count, std::nullopt);
  // AnyQuery puts up with a repeated key and with a key that has no value, while the document and
  // documents routes refuse a repeated public_key.
  EXPECT_TRUE(tarvel_records::from_query<vask::AnyQuery>("x=1&x=2&y").has_value());
}

TEST_F(Served, LedgerEndpointsAnswerSignedReads) {
  EXPECT_EQ(answer(get("version?x=1")), (Answer{200, R"({"version":"1.0.0"})"}));
  EXPECT_EQ(answer(get("admins")), (Answer{200, R"([")" + PK_A + R"("])"}));
  EXPECT_EQ(answer(get("user?public_key=" + PK_A + "&asker_public_key=" + PK_A + "&signature=" + SIG_A_PK_A)),
            (Answer{200, ADMIN_A}));

  // Over the hex text instead of the raw key: refused, with the instance as
  // the problem's source.
  const auto hex_signed = get("user?public_key=" + PK_A + "&asker_public_key=" + PK_A + "&signature=" + SIG_A_HEX_A);
  EXPECT_EQ(hex_signed.status, 403u);
  EXPECT_EQ(hex_signed.body, R"({"detail":"Signature is invalid","source":"3:vask"})");
  EXPECT_EQ(hex_signed.header("content-type"), "application/problem+json");

  // A signs the key it looks up, here B's. B is not registered in this test, so a well signed
  // request ends in a 404.
  EXPECT_EQ(answer(get("user?public_key=" + PK_B + "&asker_public_key=" + PK_A + "&signature=" + SIG_A_PK_B)),
            (Answer{404, "User with public key = " + PK_B + " not found"}));
  // B has no record and no privileges, yet may list the users: a signature of its own key is
  // enough. The documents route below wants GetInfo as well.
  EXPECT_EQ(answer(get("users?asker_public_key=" + PK_B + "&signature=" + SIG_B_PK_B)), (Answer{200, "[]"}));
  EXPECT_EQ(answer(get("documents?public_key=" + PK_B + "&signature=" + SIG_B_PK_B)),
            (Answer{403, "User does not have GetInfo privilege to read file info"}));
  // A has GetInfo as the admin, so this request gets past the privilege check to the lookup.
  EXPECT_EQ(answer(get("document?document_id=" + H_HI + "&public_key=" + PK_A + "&signature=" + SIG_A_H_HI)),
            (Answer{404, "Document with id = " + H_HI + " not found"}));
  // A repeated public_key is refused by the query reader even though both values are the same and
  // the signature fits.
  const auto twice = get("document?document_id=" + H_HI + "&public_key=" + PK_A + "&public_key=" + PK_A +
                         "&signature=" + SIG_A_H_HI);
  EXPECT_EQ(twice.status, 400u);
  EXPECT_EQ(Json::parse(twice.body).value("title", ""), "Query parse error");
}

tarvel_crypto::Hash content(std::uint8_t c) { return tarvel_crypto::hash(std::vector<std::uint8_t>{c}); }

// The argument picks both the content and the name: 1 gives the hash of the byte 1 and the name
// b.txt. Different arguments give different ids, and values up to 25 keep the name a lower-case
// letter.
vask::DocumentInfo doc_of(std::uint8_t c) {
  return vask::DocumentInfo{content(c), std::string(1, static_cast<char>('a' + c)) + ".txt", 1,
                            key_a().public_key(), tarvel_proto::DateTime::from_civil({2021, 3, 4}, 1, 2, 3)};
}

std::string json_of(const auto& value) { return Json(value).dump(); }

TEST_F(Served, PagesOfUsersAndDocuments) {
  // A third key, which gets a record but no privileges, for the refusals at the end of the table.
  const auto kc = keys_of(0x02);
  // B and C register; A (admin) stores a record of its own too, and gives B
  // GetInfo; A uploads three documents.
  ASSERT_EQ(ledger->run(Ledger::tx(key_b(), m::ADD_USER, vask::NewUser{"b", key_b().public_key(), "b@x"})), "ok");
  ASSERT_EQ(ledger->run(Ledger::tx(kc, m::ADD_USER, vask::NewUser{"c", kc.public_key(), "c@x"})), "ok");
  ASSERT_EQ(ledger->run(Ledger::tx(key_a(), m::ADD_USER, vask::NewUser{"a", key_a().public_key(), "a@x"})), "ok");
  ASSERT_EQ(ledger->run(Ledger::tx(key_a(), m::SET_PRIVILEGES,
                                   vask::SetPrivileges{key_b().public_key(), {Privileges::GetInfo}, 0})),
            "ok");
  for (std::uint8_t c = 0; c < 3; ++c) ASSERT_EQ(ledger->run(Ledger::tx(key_a(), m::UPLOAD, doc_of(c))), "ok");

  // Copies of the ledger's records in the order its own iteration gives them. Expected pages are
  // picked from these by position, so the test doesn't need to know how the keys are ordered.
  std::vector<vask::User> users_sorted;
  std::vector<vask::Document> docs_sorted;
  ledger->read([&](const auto& schema) {
    auto users = schema.users.values();
    while (auto u = users.next()) users_sorted.push_back(*u);
    auto docs = schema.documents.values();
    while (auto d = docs.next()) docs_sorted.push_back(*d);
    return 0;
  });
  // Must hold before the positions 0 to 2 are used below.
  ASSERT_EQ(users_sorted.size(), 3u);
  ASSERT_EQ(docs_sorted.size(), 3u);
  // Builds an expected page: users_of({1}) is a JSON array with the second user alone, which is
  // what skip=1&count=1 must return.
  const auto users_of = [&](std::vector<std::size_t> at) {
    std::vector<vask::User> out;
    for (auto i : at) out.push_back(users_sorted[i]);
    return json_of(out);
  };
  const auto docs_of = [&](std::vector<std::size_t> at) {
    std::vector<vask::Document> out;
    for (auto i : at) out.push_back(docs_sorted[i]);
    return json_of(out);
  };
  const std::string by_b = "public_key=" + PK_B + "&signature=" + SIG_B_PK_B;
  const std::string users_by_b = "asker_public_key=" + PK_B + "&signature=" + SIG_B_PK_B;
  // B's record, found by its place in users_sorted; it is there because B registered above.
  const std::string stored_b = json_of(users_sorted[std::find_if(users_sorted.begin(), users_sorted.end(),
                                                                 [](const auto& u) {
                                                                   return u.public_key == key_b().public_key();
                                                                 }) -
                                                    users_sorted.begin()]);
  const auto h0 = content(0).to_hex();
  // Only contents 0 to 2 were uploaded, so this id belongs to no document.
  const auto unknown = content(9);
  // The last two cases pin the order of the checks. C, without GetInfo, asks for an unknown id
  // with a fitting signature and gets the privilege refusal, not a 404. With a signature over
  // another id it gets the signature refusal instead.
  const struct {
    const char* name;
    std::string target;
    Answer expected;
  } cases[] = {
      {"users, no skip or count", "users?" + users_by_b, {200, users_of({0, 1, 2})}},
      {"users, count 0", "users?count=0&" + users_by_b, {200, "[]"}},
      {"users, skip past the end", "users?skip=3&" + users_by_b, {200, "[]"}},
      {"users, skip 1 count 1", "users?skip=1&count=1&" + users_by_b, {200, users_of({1})}},
      {"documents, no skip or count", "documents?" + by_b, {200, docs_of({0, 1, 2})}},
      {"documents, count 0", "documents?count=0&" + by_b, {200, "[]"}},
      {"documents, skip past the end", "documents?skip=5&" + by_b, {200, "[]"}},
      {"documents, skip 1 count 1", "documents?skip=1&count=1&" + by_b, {200, docs_of({1})}},
      {"documents, skip %2B1 reads as 1", "documents?skip=%2B1&count=1&" + by_b, {200, docs_of({1})}},
      {"the admin record wins over the stored one",
       "user?public_key=" + PK_A + "&asker_public_key=" + PK_A + "&signature=" + SIG_A_PK_A, {200, ADMIN_A}},
      {"a stored user as stored",
       "user?public_key=" + PK_B + "&asker_public_key=" + PK_A + "&signature=" + SIG_A_PK_B, {200, stored_b}},
      {"a document by id", "document?document_id=" + h0 + "&public_key=" + PK_B + "&signature=" + sign_of(key_b(), content(0)),
       {200, json_of(docs_sorted[std::find_if(docs_sorted.begin(), docs_sorted.end(),
                                              [&](const auto& d) { return d.info.content_hash == content(0); }) -
                                 docs_sorted.begin()])}},
      {"GetInfo before the lookup",
       "document?document_id=" + unknown.to_hex() + "&public_key=" + kc.public_key().to_hex() +
           "&signature=" + sign_of(kc, unknown),
       {403, "User does not have GetInfo privilege to read file info"}},
      {"a bad signature before GetInfo",
       "document?document_id=" + unknown.to_hex() + "&public_key=" + kc.public_key().to_hex() +
           "&signature=" + sign_of(kc, content(1)),
       {403, "Signature is invalid"}},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(get(c.target)), c.expected) << c.name;
}

TEST_F(Served, ReadersRefuseBadInputBeforeAnyCheck) {
  // Joins status, title and detail into one line, so that a single text search can look for the
  // title or the reason.
  const auto detail = [&](const ClientResponse& r) {
    const auto body = Json::parse(r.body, nullptr, false);
    return std::to_string(r.status) + " " + body.value("title", "") + ": " + body.value("detail", "");
  };
  // Starts with & and holds a fitting key and signature, so in the count cases the count is the
  // one thing wrong.
  const std::string by_a = "&public_key=" + PK_A + "&signature=" + SIG_A_PK_A;
  // Each target has one fault. substr(1) leaves 63 of the key's 64 digits, substr(0, 64) leaves
  // half of the signature's 128, and 4294967296 is 2^32, one more than the largest unsigned 32-bit
  // number.
  const struct {
    const char* name;
    std::string target;
    std::string expected;  // a part of the answer
  } gets[] = {
      {"63 digits", "documents?public_key=" + PK_A.substr(1) + "&signature=" + SIG_A_PK_A, "Invalid hex"},
      {"a non-hex digit", "documents?public_key=" + PK_A.substr(0, 63) + "g&signature=" + SIG_A_PK_A, "Invalid hex"},
      {"a 64-digit signature", "documents?public_key=" + PK_A + "&signature=" + SIG_A_PK_A.substr(0, 64),
       "Invalid hex"},
      {"count 4294967296", "documents?count=4294967296" + by_a, "number too large"},
      {"count -1", "documents?count=-1" + by_a, "invalid digit"},
      {"count empty", "documents?count=" + by_a, "cannot parse integer from empty string"},
      {"public_key twice", "documents?public_key=" + PK_A + by_a, "duplicate field `public_key`"},
  };
  for (const auto& c : gets) {
    const auto r = get(c.target);
    EXPECT_EQ(r.status, 400u) << c.name;
    EXPECT_NE(detail(r).find("Query parse error"), std::string::npos) << c.name << ": " << detail(r);
    EXPECT_NE(detail(r).find(c.expected), std::string::npos) << c.name << ": " << detail(r);
  }
  // Upper-case hex and unknown keys are fine.
  EXPECT_EQ(get("documents?other=1&public_key=" + tarvel_crypto::PublicKey::from_hex(PK_A)->to_hex() +
                "&signature=" + SIG_A_PK_A)
                .status,
            200u);
  std::string upper = PK_A;
  // toupper needs a value in the range of unsigned char, hence the inner cast. The signature still
  // fits, as it covers the key's bytes and not how their hex is spelled.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(get("documents?public_key=" + upper + "&signature=" + SIG_A_PK_A).status, 200u);

  // All four bodies are well-formed JSON; what fails is a missing field or a value of the wrong
  // type.
  const struct {
    const char* name;
    std::string target;
    std::string body;
    std::string expected;
  } posts[] = {
      {"keypair without both fields", "keypair", "{}", "missing field `login`"},
      {"null against a string", "keypair", R"({"login":null,"password":"p"})", "invalid type: null"},
      {"a number for a string", "keypair", R"({"login":1,"password":"p"})", "invalid type: integer `1`"},
      {"log-in without asker", "logs/login", R"({"public_key":")" + PK_A + R"(","signature":")" + SIG_A_PK_A + "\"}",
       "missing field `asker_public_key`"},
  };
  for (const auto& c : posts) {
    const auto r = post(c.target, c.body);
    EXPECT_EQ(r.status, 400u) << c.name;
    EXPECT_NE(detail(r).find("JSON body parse error"), std::string::npos) << c.name << ": " << detail(r);
    EXPECT_NE(detail(r).find(c.expected), std::string::npos) << c.name << ": " << detail(r);
  }
  // The refused log-in must not have left a record.
  EXPECT_EQ(postgres->query("SELECT count(*) FROM vask.logs"), (std::vector<tarvel_testing::PostgresRow>{{"0"}}));
}

}  // namespace
}  // namespace vask_test
