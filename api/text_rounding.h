// A weight as the text model file holds it, worked out without the text.
#pragma once

namespace tallow {

// v written with 8 significant digits and read back (to the nearest double,
// then to float), by exact integer arithmetic: true with out set where v is
// finite, not 0 and 1e-15 <= |v| < 1e29 or so and the result is finite;
// false, out untouched, elsewhere (the caller goes through the text).
bool float_through_text_digits(float v, float &out) noexcept;

}  // namespace tallow
