// SPDX-License-Identifier: Apache-2.0

// consumer <repository> <name>: makes one user through the installed library
// and tells why when it could not.

#include <quorvel/repository.h>

#include <cstdio>
#include <system_error>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: consumer <repository> <name>\n", stderr);
    return 2;
  }
  const std::error_code error = quorvel::CreateNewUser(argv[1], argv[2]);
  if (error) {
    std::fprintf(stderr, "%s\n", error.message().c_str());
    return 1;
  }
  return 0;
}
