// The registry's file-store endpoints against a throwaway PostgreSQL:
// uploads, downloads, log-in records, search, key pairs, and how failures of
// the store are answered while the node keeps serving.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <random>

#include "served.h"
#include "tarvel_async/blocking.h"
#include "tarvel_merkledb/access.h"
#include "tarvel_testing/temp_dir.h"
#include "vask/credentials.h"
#include "vask/service.h"
#include "vask/upload_budget.h"

namespace vask_test {
namespace {

using tarvel_testing::PostgresRow;
using Rows = std::vector<PostgresRow>;
namespace m = vask::method;

// Sends uploads, downloads, log-ins, searches and key pair requests to the served node and reads
// the tables directly, so that both the answer and what was stored are checked. The helpers build
// multipart bodies and file-name headers and turn text into the ids and hex the tables hold. A
// file's id is the hash of its content, which ties the store to the ledger's documents. Tests that
// need a slow or absent database lock a table from a second connection or stop the server, and
// undo that before they end.
const std::string STORE_PK_A = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";
const std::string STORE_H_HI = "8f434346648f6b96df89dda901c5176b10a6d83961dd3c1ac88b59b2dc327aa4";
// The hash of no bytes, which is the id of an empty part.
const std::string H_EMPTY = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// In a body the delimiter is this text with two dashes in front. The split test puts its first
// letters into the file data.
const std::string BOUNDARY = "XyZ-boundary";

// For one part "hi" this gives a preamble line, the delimiter, the part's headers, hi and the
// closing delimiter. With closed false the body stops after the last part's line break, so a
// reader can't tell that this part is complete.
std::string multipart(const std::vector<std::string>& parts, bool closed = true) {
  std::string body = "preamble\r\n";
  for (const auto& part : parts) {
    body += "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n\r\n" + part + "\r\n";
  }
  if (closed) body += "--" + BOUNDARY + "--\r\n";
  return body;
}

// The stored name travels base64-encoded in a header of its own. The filename inside the parts
// made by multipart is x and is not what gets stored.
std::vector<std::pair<std::string, std::string>> upload_headers(std::string name_header) {
  return {{"Content-Type", "multipart/form-data; boundary=" + BOUNDARY}, {"file-name", std::move(name_header)}};
}

// Every stored file: id, name and the content's hex, by id.
Rows files(tarvel_testing::PostgresServer& pg) {
  // The order has to be fixed, as results are compared row by row. The hex form lets a binary
  // column be compared as text.
  return pg.query("SELECT id, name, encode(blob, 'hex') FROM vask.files ORDER BY id");
}

std::string hex_of(std::string_view text) {
  return tarvel_crypto::hex_encode(tarvel_crypto::ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
tarvel_crypto::Hash hash_of(std::string_view text) {
  return tarvel_crypto::hash(tarvel_crypto::ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST_F(Served, UploadThenDownload) {
  const auto stored = post("upload", multipart({"hi"}), upload_headers("YS50eHQ="));
  EXPECT_EQ(stored.status, 200u);
  EXPECT_EQ(stored.body, "");
  // The header above is the base64 form of a.txt, and 6869 is hi in hex.
  EXPECT_EQ(files(*postgres), (Rows{{STORE_H_HI, "a.txt", "6869"}}));
  const auto h = *tarvel_crypto::Hash::from_hex(STORE_H_HI);
  // The content comes back as a JSON array of byte values: h is 104, i is 105. No ledger
  // transaction ran in this test, so the upload alone makes a file available to a user with the
  // privilege.
  EXPECT_EQ(answer(get("download?document_id=" + STORE_H_HI + "&public_key=" + STORE_PK_A + "&signature=" + sign_of(key_a(), h))),
            (Answer{200, "[104,105]"}));
  // Download needs the Download privilege; an unknown id is 404.
  const auto kb = key_b();
  EXPECT_EQ(answer(get("download?document_id=" + STORE_H_HI + "&public_key=" + kb.public_key().to_hex() +
                       "&signature=" + sign_of(kb, h))),
            (Answer{403, "User does not have Download privilege to download file"}));
  // The hash of a text that was not uploaded, signed correctly, so that only the lookup can fail.
  const auto other = hash_of("other");
  EXPECT_EQ(answer(get("download?document_id=" + other.to_hex() + "&public_key=" + STORE_PK_A +
                       "&signature=" + sign_of(key_a(), other))),
            (Answer{404, "Document with id = " + other.to_hex() + " not found"}));
}

TEST_F(Served, LogInAndOutRecordSignedEvents) {
  const std::string a_signed = R"({"public_key":")" + STORE_PK_A + R"(","asker_public_key":")" + STORE_PK_A +
                               R"(","signature":")" + sign_of(key_a(), key_a().public_key()) + "\"}";
  EXPECT_EQ(answer(post("logs/login", a_signed)), (Answer{200, "null"}));
  EXPECT_EQ(answer(post("logs/logout", a_signed)), (Answer{200, "null"}));
  // B signs its own key in a request that names A as the asker, so the signature doesn't fit.
  const std::string b_signed = R"({"public_key":")" + STORE_PK_A + R"(","asker_public_key":")" + STORE_PK_A +
                               R"(","signature":")" + sign_of(key_b(), key_b().public_key()) + "\"}";
  EXPECT_EQ(answer(post("logs/login", b_signed)), (Answer{403, "Signature is invalid"}));
  // Both accepted events in the order they were sent, and nothing for the refused one.
  EXPECT_EQ(postgres->query("SELECT user_public_key, event_type FROM vask.logs ORDER BY id"),
            (Rows{{STORE_PK_A, "LOGIN"}, {STORE_PK_A, "LOGOUT"}}));
}

TEST_F(Served, UploadsStoreEachCompletePartAndNothingElse) {
  const auto hash_hex = [](std::string_view text) { return hash_of(text).to_hex(); };
  // Each case gives the answer and the rows the table must hold afterwards, for refused uploads
  // too. Padding may be left out of the header, but the URL-safe alphabet is refused, the reverse
  // of search's file_name. In the body that breaks off, kept is stored although the answer is 400,
  // since a complete part is stored whatever follows it; cut is not. A path or SQL text is stored
  // as a plain name.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    Answer expected;
    Rows rows;
  } cases[] = {
      {"two parts", upload_headers("YS50eHQ="), multipart({"one", "two"}), {200, ""},
       Rows{{hash_hex("one"), "a.txt", hex_of("one")}, {hash_hex("two"), "a.txt", hex_of("two")}}},
      {"an empty part", upload_headers("YS50eHQ"), multipart({""}), {200, ""}, Rows{{H_EMPTY, "a.txt", ""}}},
      {"no header", {{"Content-Type", "multipart/form-data; boundary=" + BOUNDARY}}, multipart({"hi"}),
       {400, "Missing header file-name"}, Rows{}},
      {"a header that is not base64", upload_headers("YS50eHQ*"), multipart({"hi"}), {400, "Invalid header file-name"},
       Rows{}},
      {"a header in the URL-safe alphabet", upload_headers("YT8-LnR4dA"), multipart({"hi"}),
       {400, "Invalid header file-name"}, Rows{}},
      {"a header that is not UTF-8", upload_headers("/w=="), multipart({"hi"}), {400, "Invalid header file-name"},
       Rows{}},
      {"a NUL in the name", upload_headers("YQBi"), multipart({"hi"}), {400, "Invalid header file-name"}, Rows{}},
      {"a text/plain body", {{"Content-Type", "text/plain"}, {"file-name", "YS50eHQ="}}, "hi",
       {400, "Expected a multipart/form-data body"}, Rows{}},
      {"a part that breaks off", upload_headers("YS50eHQ="), multipart({"kept", "cut"}, false),
       {400, "Malformed multipart body"}, Rows{{hash_hex("kept"), "a.txt", hex_of("kept")}}},
      {"a path as the name", upload_headers("Li4vLi4vZXRjL3Bhc3N3ZA=="), multipart({"p"}), {200, ""},
       Rows{{hash_hex("p"), "../../etc/passwd", hex_of("p")}}},
      {"SQL as the name", upload_headers("eCcpOyBEUk9QIFRBQkxFIHZhc2suZmlsZXM7IC0t"), multipart({"q"}), {200, ""},
       Rows{{hash_hex("q"), "x'); DROP TABLE vask.files; --", hex_of("q")}}},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty table, so its rows are the whole content.
    postgres->query("TRUNCATE vask.files");
    EXPECT_EQ(answer(post("upload", c.body, c.headers)), c.expected) << c.name;
    // The cases list rows in upload order, while files sorts them by id, that is by hash.
    auto sorted = c.rows;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(files(*postgres), sorted) << c.name;
  }
  // Still three tables, files, logs and users, after a name that contains DROP TABLE.
  EXPECT_EQ(postgres->query("SELECT count(*) FROM pg_tables WHERE schemaname = 'vask'"), (Rows{{"3"}}));
}

// Sends a request on a raw connection: the head, then `body` in chunked
// encoding cut at `cuts`, each piece written on its own.
std::optional<ClientResponse> post_chunked(std::uint16_t port, const std::string& head, const std::string& body,
                                           const std::vector<std::size_t>& cuts) {
  // The head must end with a line break but not with the blank line, since one more header is
  // added to it here.
  tarvel_api::testing::HttpClient client(port);
  std::string out = head + "Transfer-Encoding: chunked\r\n\r\n";
  client.write_raw(out);
  std::size_t from = 0;
  // The end of the body is added as a last cut, so whatever follows the given cuts is sent as
  // well.
  auto pieces = cuts;
  pieces.push_back(body.size());
  for (std::size_t to : pieces) {
    // Skips empty pieces, because a chunk of size 0 would end the body early.
    if (to <= from) continue;
    char size[32];
    // Chunk sizes are written in hex: a piece of 26 bytes is announced as 1a.
    std::snprintf(size, sizeof size, "%zx\r\n", to - from);
    // A failed write is not yet the result: the server may have refused the upload and closed, and
    // its answer is still to be read.
    if (!client.write_raw(std::string(size) + body.substr(from, to - from) + "\r\n")) break;
    from = to;
  }
  client.write_raw("0\r\n\r\n");
  return client.read();
}

TEST_F(Served, UploadsSplitAtAnyChunkBorderStoreTheSame) {
  // The first part ends with a line break and the first letters of the delimiter, which must be
  // kept as data and not taken for a border. The last part is empty.
  const std::string body = multipart({std::string(5000, 'x') + "\r\n--XyZ", "second part", ""});
  const std::string head = "POST /api/services/vask/upload HTTP/1.1\r\nHost: x\r\nfile-name: YS50eHQ=\r\n"
                           "Content-Type: multipart/form-data; boundary=" + BOUNDARY + "\r\n";
  // A fixed seed, so repeated runs of the test cut at the same places.
  std::mt19937 random(7);
  Rows first;
  for (int round = 0; round < 6; ++round) {
    postgres->query("TRUNCATE vask.files");
    std::vector<std::size_t> cuts;
    // Rounds 0 and 1 step by 1 to 7 bytes, later ones by 1 to 600. Steps of at most 7 are sure to
    // split the 14-byte delimiter somewhere. The cut at 0 is skipped by post_chunked.
    for (std::size_t at = 0; at < body.size(); at += 1 + random() % (round < 2 ? 7 : 600)) cuts.push_back(at);
    const auto response = post_chunked(port, head, body, cuts);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200u);
    const auto rows = files(*postgres);
    EXPECT_EQ(rows.size(), 3u);
    // The first round gives the rows that the later ones must match.
    if (round == 0) first = rows;
    EXPECT_EQ(rows, first) << "round " << round;
  }
}

TEST_F(Served, UploadsOverTheLimitAre413) {
  const std::string head = "POST /api/services/vask/upload HTTP/1.1\r\nHost: x\r\nfile-name: YS50eHQ=\r\n"
                           "Content-Type: multipart/form-data; boundary=" + BOUNDARY + "\r\n";
  const std::string prefix = "--" + BOUNDARY + "\r\n\r\n";
  // One byte over the limit, which counts the whole body with its delimiter and not just the file
  // data. No closing delimiter is needed, as the refusal comes first.
  std::string body = prefix + std::string(vask::MAX_UPLOAD_BODY + 1 - prefix.size(), 'z');
  ASSERT_EQ(body.size(), vask::MAX_UPLOAD_BODY + 1);
  const Answer expected{413, "Upload body exceeds 16777216 bytes"};

  std::vector<std::size_t> cuts;
  // Pieces of 64 KiB. Chunked encoding announces no total length, so the limit has to be applied
  // to the bytes as they arrive.
  for (std::size_t at = 65536; at < body.size(); at += 65536) cuts.push_back(at);
  const auto chunked = post_chunked(port, head, body, cuts);
  ASSERT_TRUE(chunked.has_value());
  EXPECT_EQ(answer(*chunked), expected);

  // A declared length over the limit is refused before any of it is read.
  tarvel_api::testing::HttpClient client(port);
  // No body follows, so the answer can only come from the declared length.
  client.write_raw(head + "Content-Length: " + std::to_string(vask::MAX_UPLOAD_BODY + 1) + "\r\n\r\n");
  const auto declared = client.read();
  ASSERT_TRUE(declared.has_value());
  EXPECT_EQ(answer(*declared), expected);
  // Neither upload completed a part, so nothing was stored.
  EXPECT_EQ(files(*postgres), Rows{});
}

// Posts `body` to "/upload" as careful clients send large bodies: the head
// with "Expect: 100-continue", the body only once the server asks for it.
std::optional<ClientResponse> upload_expecting_continue(std::uint16_t port, std::string_view body) {
  // Exceptions become an empty result, so a broken connection shows up as a failed check in the
  // calling test.
  try {
    tarvel_api::testing::HttpClient client(port);
    const std::string head = "POST /api/services/vask/upload HTTP/1.1\r\nHost: x\r\nfile-name: YS50eHQ=\r\n"
                             "Content-Type: multipart/form-data; boundary=" + BOUNDARY + "\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n";
    if (!client.write_raw(head)) return std::nullopt;
    auto first = client.read();
    // Any first answer other than 100 is the final one, such as a 503 sent instead of the
    // go-ahead; the body is then not sent.
    if (!first || first->status != 100) return first;
    if (!client.write_raw(body)) return std::nullopt;
    return client.read();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

TEST_F(Served, ConcurrentLargeUploadsStayWithinTheirMemoryBudget) {
  // Twelve clients upload a body at the 16 MiB limit each while the files
  // table is locked, as a slow database would hold them: the parts held at
  // once stay within the uploads' budget (64 MiB by default), the rest wait
  // or are turned away, and the node answers other routes meanwhile.
  auto& budget = vask::upload_budget();
  const std::string prefix = "--" + BOUNDARY + "\r\n\r\n";
  const std::string suffix = "\r\n--" + BOUNDARY + "--\r\n";
  // Exactly at the limit: prefix has 18 bytes and suffix 20, which leaves 16777216 - 38 = 16777178
  // bytes of file data.
  const std::string body = prefix + std::string(vask::MAX_UPLOAD_BODY - prefix.size() - suffix.size(), 'u') + suffix;
  ASSERT_EQ(body.size(), vask::MAX_UPLOAD_BODY);
  // Twelve bodies must add up to more than the budget, or no upload would have to wait.
  ASSERT_LT(budget.limit(), 12 * body.size());

  tarvel_testing::PostgresConnection holder(postgres->conninfo());
  // The lock lasts until ROLLBACK, so no insert into the files table can finish before that.
  holder.query("BEGIN; LOCK TABLE vask.files IN ACCESS EXCLUSIVE MODE");
  std::vector<std::future<std::optional<ClientResponse>>> uploads;
  for (int i = 0; i < 12; ++i) {
    // Each upload gets its own thread because the client blocks. The body is captured by reference
    // and outlives the futures, whose destructors wait for their threads.
    uploads.push_back(std::async(std::launch::async, [&] { return upload_expecting_continue(port, body); }));
  }
  // Under that load (the budget taken up), other routes answer.
  ASSERT_TRUE(tarvel_testing::eventually([&] { return budget.reserved() + body.size() > budget.limit(); }));
  // Reached once less than one body's room was left. With 64 MiB and bodies of 16 MiB, 48 reserved
  // does not end the wait above, since 48 + 16 is not over 64.
  EXPECT_EQ(answer(get("version")), (Answer{200, R"({"version":"1.0.0"})"}));
  EXPECT_EQ(answer(get("admins")), (Answer{200, "[\"" + STORE_PK_A + "\"]"}));

  // An upload is turned away as busy when it gets no room in the budget, and as unavailable when
  // its insert is stuck on the locked table.
  const Answer busy{503, "Too many uploads in progress; try again later"};
  const Answer unavailable{503, "File store unavailable"};
  // All twelve answers are collected while the lock is still held, so none of them can be a 200.
  for (auto& upload : uploads) {
    const auto response = upload.get();
    ASSERT_TRUE(response.has_value());
    const auto got = answer(*response);
    EXPECT_TRUE(got == busy || got == unavailable) << got;
  }
  holder.query("ROLLBACK");
  // The data of at least one part was held in full, and at no moment more than the budget. The two
  // zeros show that the reservations were given back, whatever the answer was.
  EXPECT_GE(budget.peak_held(), vask::MAX_UPLOAD_BODY - prefix.size() - suffix.size());
  EXPECT_LE(budget.peak_held(), budget.limit());
  EXPECT_EQ(budget.reserved(), 0u);
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(files(*postgres), Rows{});
  // With the table free again, an upload of that size is stored.
  const auto stored = upload_expecting_continue(port, body);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(answer(*stored), (Answer{200, ""}));
  EXPECT_EQ(files(*postgres).size(), 1u);
}

TEST_F(Served, SearchFindsRegisteredDocumentsByName) {
  // "a?>.txt" stored and registered; "a?>.txx" stored only.
  ASSERT_EQ(post("upload", multipart({"hi"}), upload_headers("YT8+LnR4dA==")).status, 200u);
  ASSERT_EQ(post("upload", multipart({"ho"}), upload_headers("YT8+LnR4eA==")).status, 200u);
  // Only the content hi gets a ledger record. Its document is read back below to serve as the
  // expected answer.
  const vask::DocumentInfo info{hash_of("hi"), "a?>.txt", 2, key_a().public_key(),
                                tarvel_proto::DateTime::from_civil({2021, 3, 4}, 1, 2, 3)};
  ASSERT_EQ(ledger->run(Ledger::tx(key_a(), m::UPLOAD, info)), "ok");
  const std::string signed_by_a = "&public_key=" + STORE_PK_A + "&signature=" + sign_of(key_a(), key_a().public_key());
  const auto document = ledger->read([&](const auto& schema) { return schema.documents.get(hash_of("hi")); });
  ASSERT_TRUE(document.has_value());

  // The file_name takes unpadded URL-safe base64. The same name in the standard alphabet with
  // padding is refused, and so is one with a bare plus sign.
  EXPECT_EQ(answer(get("search?file_name=YT8-LnR4dA" + signed_by_a)), (Answer{200, Json(std::vector{*document}).dump()}));
  EXPECT_EQ(answer(get("search?file_name=YT8%2BLnR4dA%3D%3D" + signed_by_a)), (Answer{400, "Invalid file_name"}));
  EXPECT_EQ(answer(get("search?file_name=YT8+LnR4dA" + signed_by_a)), (Answer{400, "Invalid file_name"}));
  EXPECT_EQ(answer(get("search?file_name=YQBi" + signed_by_a)), (Answer{400, "Text must not contain NUL characters"}));
  // Ten unregistered names closer to the query push the registered one out.
  for (int i = 0; i < 10; ++i) {
    // The id is the hash of the number's text, which passes the table's check for 64 hex digits
    // and differs from row to row.
    postgres->query("INSERT INTO vask.files VALUES ('" + hash_of(std::to_string(i)).to_hex() + "', 'zzzz" +
                    std::to_string(i) + "', '')");
  }
  // The list is empty because the store's matches are cut to a limited number first and the
  // unregistered ones are dropped afterwards. In the other order the registered document would
  // still appear.
  EXPECT_EQ(answer(get("search?file_name=enp6eg" + signed_by_a)), (Answer{200, "[]"}));
  // A stored id that is no hash's hex (which the table's own check keeps
  // out) is passed over.
  postgres->query("ALTER TABLE vask.files DROP CONSTRAINT files_id_check;"
                  "INSERT INTO vask.files VALUES (repeat('0', 63) || 'x', 'a?>.txt', '')");
  // The bad row carries the very name searched for, so it is a match that has to be left out while
  // the good one still comes back.
  EXPECT_EQ(answer(get("search?file_name=YT8-LnR4dA" + signed_by_a)), (Answer{200, Json(std::vector{*document}).dump()}));
  // TRUNCATE has to come first: adding the constraint checks the rows already there and would fail
  // on the bad one.
  postgres->query("TRUNCATE vask.files; ALTER TABLE vask.files ADD CONSTRAINT files_id_check CHECK (id ~ '^[0-9a-f]{64}$')");
  const auto kb = key_b();
  // B's signature fits, so this refusal is about the missing privilege.
  EXPECT_EQ(answer(get("search?file_name=YT8-LnR4dA&public_key=" + kb.public_key().to_hex() +
                       "&signature=" + sign_of(kb, kb.public_key()))),
            (Answer{403, "User does not have GetInfo privilege to read file info"}));
}

TEST_F(Served, KeyPairsOpenOnlyWithTheirPassword) {
  auto row = vask::seal_credentials("s3cret pass", "private key text");
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE(row->password.starts_with("$argon2id$"));
  // The key text must not be readable in the row, neither as it is nor as hex.
  EXPECT_EQ(row->private_key.find("private key text"), std::string::npos);
  EXPECT_EQ(row->private_key.find(hex_of("private key text")), std::string::npos);
  {
    tarvel_testing::PostgresConnection conn(postgres->conninfo());
    conn.query("INSERT INTO vask.users VALUES ('alice', '" + row->password + "', 'public key text', '" +
               row->private_key + "')");
  }
  const auto ask = [&](const std::string& login, const std::string& password) {
    return answer(post("keypair", Json{{"login", login}, {"password", password}}.dump()));
  };
  EXPECT_EQ(ask("alice", "s3cret pass"),
            (Answer{200, R"({"public_key":"public key text","private_key":"private key text"})"}));
  const Answer refused{403, "Invalid login or password"};
  // A wrong password and an unknown login get the same answer, so it doesn't tell which logins
  // exist.
  EXPECT_EQ(ask("alice", "wrong"), refused);
  EXPECT_EQ(ask("bob", "s3cret pass"), refused);
  // Quotes and SQL are taken as part of a login that doesn't exist.
  EXPECT_EQ(ask("' OR '1'='1", "' OR '1'='1"), refused);
  // The length is given because a string made from the literal alone would end at the NUL: 11
  // characters, the NUL and x make 13.
  EXPECT_EQ(ask("alice", std::string("s3cret pass\0x", 13)), (Answer{400, "Text must not contain NUL characters"}));
}

// Stores a `users` row for `login` whose key text opens with `password`.
void store_user(tarvel_testing::PostgresServer& postgres, const std::string& login, const std::string& password) {
  auto row = vask::seal_credentials(password, "key of " + login);
  // ASSERT needs a function that returns void. When it fails, it leaves this helper but not the
  // test that called it.
  ASSERT_TRUE(row.has_value());
  tarvel_testing::PostgresConnection conn(postgres.conninfo());
  // The login goes into the statement as it is, so it must not contain a quote.
  conn.query("INSERT INTO vask.users VALUES ('" + login + "', '" + row->password + "', 'pk', '" + row->private_key +
             "')");
}

// The value of the response's header `name`, or "" without one.
std::string header_of(const ClientResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    // Header names are compared without regard to case, as HTTP asks for; the first match is
    // returned.
    if (boost::beast::iequals(key, name)) return value;
  }
  return "";
}

// A login no earlier test (or repetition) used: failure counts live as long
// as the process.
std::string fresh_login(const std::string& name) {
  // Shared by all calls in the process: in a new one, asking for guessed and then forgetful gives
  // guessed-1 and forgetful-2.
  static int used = 0;
  return name + "-" + std::to_string(++used);
}

TEST_F(Served, KeyPairGuessesAreRefusedPerLoginAfterFiveFailures) {
  const std::string guessed = fresh_login("guessed");
  const std::string forgetful = fresh_login("forgetful");
  const std::string unknown = fresh_login("nobody by that name");
  store_user(*postgres, guessed, "right");
  store_user(*postgres, forgetful, "right");
  const auto ask = [&](const std::string& login, const std::string& password) {
    // Returns the whole response and not just the answer, as the Retry-After header is read too.
    return post("keypair", Json{{"login", login}, {"password", password}}.dump());
  };
  const Answer refused{403, "Invalid login or password"};
  const Answer throttled{429, "Too many failed attempts for this login; try again later"};
  // A known and an unknown login alike: five failures answered, then
  // refused, the right password too, before the store is asked.
  for (const std::string& login : {guessed, unknown}) {
    for (int i = 0; i < 5; ++i) EXPECT_EQ(answer(ask(login, "guess " + std::to_string(i))), refused) << login;
    const auto response = ask(login, "right");
    EXPECT_EQ(answer(response), throttled) << login;
    const std::string retry = header_of(response, "Retry-After");
    ASSERT_FALSE(retry.empty()) << login;
    // The wait is a whole number of seconds, at least one and at most a minute.
    EXPECT_GE(std::stoi(retry), 1);
    EXPECT_LE(std::stoi(retry), 60);
  }
  // Other logins are not touched.
  EXPECT_EQ(answer(ask(forgetful, "right")),
            (Answer{200, R"({"public_key":"pk","private_key":"key of )" + forgetful + "\"}"}));
  // A success forgets the failures before it.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(answer(ask(forgetful, "wrong")), refused);
  // This success clears the count. If the four failures still counted, the second of the wrong
  // guesses below would already get a 429.
  EXPECT_EQ(answer(ask(forgetful, "right")).status, 200u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(answer(ask(forgetful, "wrong")), refused) << i;
  EXPECT_EQ(answer(ask(forgetful, "right")), throttled);
}

TEST_F(Served, AFullPasswordQueueIsAnswered503AtOnce) {
  const std::string queued = fresh_login("queued");
  store_user(*postgres, queued, "right");
  auto& pool = vask::password_pool();
  // Jobs that hold every password thread and fill the queue behind them.
  std::promise<void> release;
  // Shared, so that each blocking job can wait on its own copy of the same signal.
  std::shared_future<void> released = release.get_future().share();
  int blockers = 0;
  while (pool.try_submit([released] { released.wait(); })) ++blockers;
  // A submission is turned down once the threads are busy and the queue is full, so the number
  // accepted is the sum of both sizes.
  EXPECT_EQ(blockers, static_cast<int>(vask::PASSWORD_THREADS + vask::PASSWORD_QUEUE));
  const auto ask = [&](const std::string& login, const std::string& password) {
    return post("keypair", Json{{"login", login}, {"password", password}}.dump());
  };
  // Known or not, right or wrong: the same answer, without waiting.
  for (const auto& [login, password] : std::vector<std::pair<std::string, std::string>>{
           {queued, "right"}, {queued, "wrong"}, {fresh_login("nobody queued"), "x"}}) {
    // The blockers are released further down by this same thread, so a request that waited for its
    // turn would get no answer here.
    const auto response = ask(login, password);
    EXPECT_EQ(answer(response), (Answer{503, "Too many key pair requests in progress; try again later"})) << login;
    EXPECT_EQ(header_of(response, "Retry-After"), "1");
  }
  EXPECT_EQ(answer(get("version")), (Answer{200, R"({"version":"1.0.0"})"}));
  release.set_value();
  // Until the blockers are gone, the guesses below could be turned away with a 503 as well.
  ASSERT_TRUE(tarvel_testing::eventually([&] { return pool.pending() == 0; }));
  // Turned-away requests counted as no failure.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(answer(ask(queued, "wrong")), (Answer{403, "Invalid login or password"}));
}

TEST_F(Served, TheToolsRowOpensWithItsPassword) {
  tarvel_testing::TempDir dir("user-row");
  const auto input = dir.path() / "input";
  // One line for the password and one for the key text. The temporary stream is closed at the end
  // of this statement, so the file is complete before the tool reads it.
  std::ofstream(input) << "pa'ss\nkey text\n";
  // VASK_USER_ROW is the command to run. The login and public key are arguments, while the
  // password and the key text come in on standard input. The double quotes keep the shell from
  // reading the apostrophe as a quote of its own.
  const std::string command = std::string(VASK_USER_ROW) + " \"o'brien\" pk < " + input.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string sql;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) sql += buffer;
  // pclose waits for the tool and returns its status. The output has been read to its end by now,
  // so the tool can't be stuck on a full pipe.
  ASSERT_EQ(::pclose(pipe), 0);
  // The apostrophe is doubled, as SQL asks for inside a quoted string.
  EXPECT_TRUE(sql.starts_with("INSERT INTO vask.users (login, password, public_key, private_key) VALUES ('o''brien', "));
  EXPECT_EQ(sql.find("key text"), std::string::npos);
  // The printed statement is run unchanged; the request after it shows that the server can open
  // what the tool sealed.
  postgres->query(sql);
  EXPECT_EQ(answer(post("keypair", R"({"login":"o'brien","password":"pa'ss"})")),
            (Answer{200, R"({"public_key":"pk","private_key":"key text"})"}));
}

TEST_F(Served, StoreFailuresAreAnsweredWhileTheNodeServes) {
  // The same valid log-in is sent in each phase, so a different answer comes from the state of the
  // store and not from the request.
  const std::string login = R"({"public_key":")" + STORE_PK_A + R"(","asker_public_key":")" + STORE_PK_A +
                            R"(","signature":")" + sign_of(key_a(), key_a().public_key()) + "\"}";
  const Answer unavailable{503, "File store unavailable"};

  // A lock held on the logs table: the log-in waits for it until the
  // statement times out, while other requests are answered meanwhile.
  {
    tarvel_testing::PostgresConnection holder(postgres->conninfo());
    holder.query("BEGIN; LOCK TABLE vask.logs IN ACCESS EXCLUSIVE MODE");
    // Sent from another thread, since the call doesn't return until the database gives up on the
    // statement.
    auto waiting = std::async(std::launch::async, [&] { return answer(post("logs/login", login)); });
    EXPECT_EQ(answer(get("version")), (Answer{200, R"({"version":"1.0.0"})"}));
    // Fetched before ROLLBACK: with the lock gone, the insert could still succeed.
    EXPECT_EQ(waiting.get(), unavailable);
    holder.query("ROLLBACK");
  }
  // Counted after ROLLBACK, because the exclusive lock would hold up this SELECT too. The log-in
  // that timed out left no row.
  EXPECT_EQ(postgres->query("SELECT count(*) FROM vask.logs"), (Rows{{"0"}}));

  // With the server down, a log-in, an upload and a key pair request fail alike, while version
  // still answers.
  postgres->stop();
  EXPECT_EQ(answer(post("logs/login", login)), unavailable);
  EXPECT_EQ(answer(post("upload", multipart({"hi"}), upload_headers("YS50eHQ="))), unavailable);
  EXPECT_EQ(answer(post("keypair", R"({"login":"a","password":"b"})")), unavailable);
  EXPECT_EQ(answer(get("version")), (Answer{200, R"({"version":"1.0.0"})"}));
  postgres->start();
  // The node finds its way back to the database without a restart of its own.
  EXPECT_EQ(answer(post("logs/login", login)), (Answer{200, "null"}));
}

TEST_F(Served, AMissingConfigurationIsAnErrorNotAStop) {
  {
    // The config is removed straight in the database, on a fork that is then merged.
    auto fork = ledger->db->fork();
    {
      // The schema works on the fork, so its scope ends before the fork is moved into a patch.
      auto schema = vask::open_schema(tarvel_merkledb::Prefixed<tarvel_merkledb::Fork*>(std::string(VASK_NAME), &fork));
      schema.config.remove();
    }
    ASSERT_TRUE(ledger->db->merge(std::move(fork).into_patch()).has_value());
  }
  const std::string by_a = "public_key=" + STORE_PK_A + "&signature=" + sign_of(key_a(), key_a().public_key());
  // The user route words the problem differently from the routes below, and both texts are part of
  // the check.
  EXPECT_EQ(answer(get("user?public_key=" + STORE_PK_A + "&asker_public_key=" + STORE_PK_A + "&signature=" +
                       sign_of(key_a(), key_a().public_key()))),
            (Answer{500, "Could not get service config"}));
  EXPECT_EQ(answer(get("admins")), (Answer{500, "Can't get service config"}));
  EXPECT_EQ(answer(get("documents?" + by_a)), (Answer{500, "Can't get service config"}));
  // The file name and the signature are valid, so the missing config is the one thing in the way.
  EXPECT_EQ(answer(get("search?file_name=YQ&" + by_a)), (Answer{500, "Can't get service config"}));
  EXPECT_EQ(answer(get("version")), (Answer{200, R"({"version":"1.0.0"})"}));
}

}  // namespace
}  // namespace vask_test
