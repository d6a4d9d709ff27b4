// vask-user-row: makes the `vask.users` row of a client's key pair for the
// file store's "/keypair" endpoint. The login and public key text come as
// arguments; the password and the private key text as the first two lines
// of standard input, so that neither shows in the process list or the shell
// history. Prints one INSERT statement for psql:
//
//   printf '%s\n%s\n' "$PASSWORD" "$PRIVATE_KEY" | vask-user-row alice "$PUBLIC_KEY" | psql -h HOST zov
//
// The password is stored as an argon2id string and the private key sealed
// under a key derived from it, so the row gives neither away.

#include <sodium.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "vask/credentials.h"

namespace {

// `text` as an SQL string literal (standard conforming strings).
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: vask-user-row LOGIN PUBLIC_KEY_TEXT < (password line, private key line)\n";
    return 2;
  }
  if (sodium_init() < 0) {
    std::cerr << "vask-user-row: libsodium cannot start\n";
    return 1;
  }
  const std::string login = argv[1];
  const std::string public_key = argv[2];
  std::string password;
  std::string private_key;
  if (!std::getline(std::cin, password) || !std::getline(std::cin, private_key)) {
    std::cerr << "vask-user-row: expected the password and the private key text on two lines of standard input\n";
    return 2;
  }
  if (has_nul(login) || has_nul(public_key) || has_nul(password) || has_nul(private_key)) {
    std::cerr << "vask-user-row: texts must not contain NUL characters\n";
    return 2;
  }
  auto row = vask::seal_credentials(password, private_key);
  vask::wipe(password);
  vask::wipe(private_key);
  if (!row) {
    std::cerr << "vask-user-row: " << row.error() << "\n";
    return 1;
  }
  std::cout << "INSERT INTO vask.users (login, password, public_key, private_key) VALUES (" << quoted(login) << ", "
            << quoted(row->password) << ", " << quoted(public_key) << ", " << quoted(row->private_key) << ");\n";
  return 0;
}
