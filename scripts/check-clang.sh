#!/usr/bin/env bash
# The kit's utilities library compiles with clang as well as with GCC: every source of
# tavexsdk/utils is checked by clang++-16 (syntax and warnings, no code generated, so it stays
# cheap), and the sanitizer switch is seen under clang's AddressSanitizer and ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
cxx=${CLANG_CXX:-clang++-16}
if ! command -v "$cxx" >/dev/null; then
  echo "check-clang: $cxx is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
flags=(-std=c++20 -Wall -Wextra -Werror -fsyntax-only -Itavexsdk -isystem /usr/include/opencv4
       -DTAVEX_DEFAULT_PACKAGE_DIR=\"\" -DTAVEX_IMAGE_READER_DIR=\"lib/linux_64\")
status=0
# The library's sources: the reader programs' own are no part of it.
find tavexsdk/utils -name '*.cpp' ! -name imageReader.cpp ! -name confinedChild.cpp |
  xargs -P "$(nproc)" -I{} "$cxx" "${flags[@]}" {} || status=1
for sanitizer in address thread; do
  address=$([ $sanitizer = address ] && echo true || echo false)
  echo '#include "utils/sanitizers.h"
static_assert(tavex::kSanitized, "the block store must be off under the sanitizers");
static_assert(tavex::kAddressSanitized == '"$address"', "AddressSanitizer seen as it is");' |
    "$cxx" "${flags[@]}" -fsanitize=$sanitizer -x c++ - || status=1
done
if [ $status = 0 ]; then echo "check-clang: tavex_utils compiles with $cxx"; fi
exit $status
