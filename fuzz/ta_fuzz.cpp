// The indicators: any function of the C interface, any options (the default markers among
// them) and a short price series, called with inputs holding only the bars the call may read
// and outputs only the results its lookback allows. It answers as the options' ranges and
// its lookback say, as the same call on whole arrays with the defaults written out does, and
// touches nothing outside its buffers (which the address sanitizer enforces).
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "../ta/src/ta_exact_calls_test.hpp"
#include "fuzz_check.hpp"

namespace {

namespace exact = velora_ta::exact;

// The input front to back; past its end every byte reads as zero.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : at_(data), end_(data + size) {}
  std::uint8_t byte() { return at_ < end_ ? *at_++ : 0; }
  template <class T>
  T raw() {
    unsigned char bytes[sizeof(T)];
    for (unsigned char& b : bytes) b = byte();
    T v;
    std::memcpy(&v, bytes, sizeof v);
    return v;
  }
  std::size_t left() const { return static_cast<std::size_t>(end_ - at_); }

 private:
  const std::uint8_t* at_;
  const std::uint8_t* end_;
};

// One byte picks the option's value among a few telling ones, its marker first; with the top
// bit set the value is the raw bytes that follow (four for an integer option, eight for a
// real one).
double option_value(Reader& in, const exact::OptionRange& range) {
  const std::uint8_t pick = in.byte();
  const bool real = range.kind == exact::Kind::Real;
  if (pick & 0x80) return real ? in.raw<double>() : double(in.raw<std::int32_t>());
  const double m = exact::marker(range.kind);
  if (real) {
    const double menu[] = {m,   range.fallback, range.lo, 0.0,      0.5,
                           1.0, 2.5,            -1.0,     range.hi, 3.5e37,
                           std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity()};
    return menu[pick % (sizeof menu / sizeof menu[0])];
  }
  if (range.kind == exact::Kind::MAType) {
    const double menu[] = {m, 0, 1, 2, 8, 9, -1};
    return menu[pick % (sizeof menu / sizeof menu[0])];
  }
  const double menu[] = {m, range.fallback, range.lo, range.lo - 1, range.lo + 1, 3,
                         7, 20,             range.hi, range.hi + 1, INT_MAX,      -1};
  return menu[pick % (sizeof menu / sizeof menu[0])];
}

// Five bytes a bar: the close's step and the open's distance from it (signed, in 1/16), the
// upper and lower shadows (in 1/32; 255 makes that price missing) and the volume.
exact::Series bars_of(Reader& in) {
  exact::Series bars;
  double close = 50.0;
  while (in.left() >= 5) {
    close += static_cast<std::int8_t>(in.byte()) / 16.0;
    const double open = close + static_cast<std::int8_t>(in.byte()) / 16.0;
    const std::uint8_t up = in.byte(), down = in.byte();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    bars.open.push_back(open);
    bars.close.push_back(close);
    bars.high.push_back(up == 255 ? nan : std::max(open, close) + up / 32.0);
    bars.low.push_back(down == 255 ? nan : std::min(open, close) - down / 32.0);
    bars.volume.push_back(in.byte() * 10.0);
  }
  return bars;
}

}  // namespace

// The input: the function's place in the table, one pick per option, startIdx, endIdx and
// fromIdx (each a byte, taken modulo a little more than the bars), then the bars.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const auto& table = exact::functions();
  const exact::Function& fn = table[in.byte() % table.size()];
  exact::Options opt{};
  for (std::size_t k = 0; k < fn.options.size(); ++k) opt[k] = option_value(in, fn.options[k]);
  const int s_pick = in.byte(), e_pick = in.byte(), from_pick = in.byte();
  const exact::Series bars = bars_of(in);
  const int n = bars.size();
  const int s = s_pick % (n + 2) - 1;     // -1 .. n
  const int e = e_pick % (n + 1) - 1;     // -1 .. n - 1
  const int from = from_pick % (n + 3) - 2;  // -2 .. n
  const std::string fault = exact::check_exact(fn, opt, s, e, from, bars);
  if (!fault.empty())
    std::fprintf(stderr, "%s%s\n", exact::describe(fn, opt, s, e, from).c_str(), fault.c_str());
  FUZZ_CHECK(fault.empty());
  return 0;
}
