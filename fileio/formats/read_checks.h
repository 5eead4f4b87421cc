// How closely a reader holds a file to its format.
#pragma once

namespace tallow {

// strict: what the programs, the C++ API and the Python module read. Damage
// that the file formats read past is refused there, so that every one of
// them agrees on what a file holds: a header field of a text model that is
// no number, a support vector line without its coefficient or with pairs
// out of strictly increasing order from 1, a support vector count below 1,
// lines after the last support vector, bytes after the data of a binary
// file. as_defined: the C interface, which reads such files as the formats
// define it.
enum class Checking { strict, as_defined };

}  // namespace tallow
