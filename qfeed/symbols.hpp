#pragma once
// Symbol forms accepted by the library and their one canonical form.
//
//   "sh.000001", "SH.000001", "000001.SH", "SH000001"  -> sh.000001 (exchange given)
//   "510300", "SH510300", "510300.SH", "sh.510300"     -> sh.510300
//   "159915", "sz159915"                               -> sz.159915
//   "SPY", "spy", "us.SPY", "SPY.US"                   -> us.SPY
//
// A bare six-digit code is a fund or stock: 5xxxxx, 6xxxxx, 9xxxxx trade in Shanghai,
// 0xxxxx to 3xxxxx in Shenzhen, 4xxxxx and 8xxxxx in Beijing. Index codes collide with
// those (000001 is both a Shenzhen stock and the Shanghai composite), so indices are always
// written with their exchange prefix. Anything that is not six digits is a US ticker.
#include <string>
#include <string_view>

namespace qfeed {

enum class Market { SH, SZ, BJ, US };

// "sh", "sz", "bj", "us".
std::string_view market_prefix(Market m);

struct Symbol {
  Market market = Market::SH;
  std::string code;  // six digits, or an upper-case US ticker

  // "sh.510300", "us.SPY": also the file stem of the symbol in a data folder.
  std::string text() const;
  friend bool operator==(const Symbol&, const Symbol&) = default;
};

// The canonical symbol. Surrounding blanks are ignored. A symbol outside [0-9A-Za-z._-],
// an empty one, a six-digit code whose exchange cannot be told, a market code that is not
// six digits or a ticker that does not start with a letter is a QFeedParamError: symbols
// become file names, so nothing else gets through.
Symbol normalize_symbol(std::string_view symbol);

}  // namespace qfeed
