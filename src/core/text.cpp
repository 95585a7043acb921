/*
 * Lower-cases names: ASCII bytes directly, and each longer UTF-8 sequence by decoding it in a
 * shared UTF-8 locale, mapping it with towlower_l and encoding it again, so the output length can
 * differ from the input.
 */
#include "core/text.hpp"

#include <locale.h>
#include <wchar.h>
#include <wctype.h>

#include <climits>
#include <cstring>

namespace fg {
namespace {

locale_t Utf8Locale() {
  // Made on the first call and kept for the life of the process; nullptr when there is no C.UTF-8
  // locale, and then every non-ASCII byte is copied unchanged.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

std::string LowerName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  size_t i = 0;
  while (i < name.size()) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
      ++i;
      continue;
    }
    const locale_t loc = Utf8Locale();
    // mbrtowc/wcrtomb follow the thread's locale: switch to UTF-8 for this character only.
    const locale_t old = loc ? uselocale(loc) : static_cast<locale_t>(nullptr);
    mbstate_t st{};
    wchar_t wc = 0;
    const size_t n = loc ? mbrtowc(&wc, name.data() + i, name.size() - i, &st) : static_cast<size_t>(-1);
    // A bad or cut-off sequence, such as a lone 0xC3 at the end, keeps just this byte and moves on
    // by one.
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0) {
      if (old) uselocale(old);
      out += static_cast<char>(c);  // not valid UTF-8: keep the byte
      ++i;
      continue;
    }
    const wint_t lower = towlower_l(static_cast<wint_t>(wc), loc);
    char buf[MB_LEN_MAX];
    mbstate_t st2{};
    const size_t m = wcrtomb(buf, static_cast<wchar_t>(lower), &st2);
    uselocale(old);
    if (m == static_cast<size_t>(-1))
      out.append(name.data() + i, n);
    else
      out.append(buf, m);
    i += n;
  }
  return out;
}

}  // namespace fg
