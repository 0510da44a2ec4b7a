// What the store of Value blocks tells the unpickler's count and the store's own tests; no part
// of Value's face.
#pragma once

#include <cstddef>

namespace tavex::detail {

// While set (not null), `counter` grows on this thread by what each body freed there took, its
// buffers included, as the unpickler charges them: a pass that only works out what a read would
// need sees how much of what it charged it still holds. Null stops it.
void count_freed_blocks(std::size_t* counter);
// The bytes of freed blocks that threads may keep for reuse, drawn by all of them together.
std::size_t kept_block_room();

}  // namespace tavex::detail
