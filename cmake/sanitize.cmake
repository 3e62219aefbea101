# SPDX-License-Identifier: Apache-2.0
# The build under the sanitizers, for every target.
option(QUORVEL_SANITIZE
  "Build everything with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(QUORVEL_SANITIZE)
  set(QUORVEL_SANITIZER_FLAGS
    -fsanitize=address,undefined -fno-sanitize-recover=all)
  add_compile_options(${QUORVEL_SANITIZER_FLAGS} -fno-omit-frame-pointer)
  add_link_options(${QUORVEL_SANITIZER_FLAGS})
endif()
