#pragma once
// The enumerations shared by the whole kit (filled in by the enumerations change).
