// SPDX-License-Identifier: Apache-2.0

// The tests' own helpers, where a fault of theirs would pass or hang the
// tests that use them.

#include "testutil/testutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <string>

namespace {

TEST(UmaskTest, ReadsTheMaskThatIsSet) {
  for (const mode_t mask : {0, 02, 022, 027, 077, 0777}) {
    SCOPED_TRACE(mask);
    const mode_t old_mask = ::umask(mask);
    const mode_t read = quorvel_test::Umask();
    ::umask(old_mask);
    EXPECT_EQ(read, mask);
  }
}

TEST(WaitTest, ReadsAChildThatWritesMoreThanAPipeHolds) {
  // A pipe holds 65536 bytes unless made larger. A Wait that reads only once
  // the child has ended leaves it stuck in its first write until the
  // deadline kills it.
  constexpr size_t kBytes = 100000;
  const std::filesystem::path sh = quorvel_test::FindProgram("sh");
  ASSERT_FALSE(sh.empty());
  const std::string count = std::to_string(kBytes);
  const quorvel_test::Result result =
      quorvel_test::Run({sh, "-c",
                         "head -c " + count + " /dev/zero && head -c " + count +
                             " /dev/zero >&2"},
                        {});
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0);
  for (const std::string* text : {&result.out, &result.err}) {
    EXPECT_EQ(text->size(), kBytes);
    EXPECT_EQ(std::count(text->begin(), text->end(), '\0'),
              static_cast<std::ptrdiff_t>(text->size()));
  }
}

}  // namespace
