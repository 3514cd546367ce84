/*
 * Registers CountryInfo and HttpKeyvalMap with Qt's meta-types only once, however often it is
 * called.
 */
#include "widgets/DefInit.h"

namespace YBEX_SPACE {

void registerHttpKeyvalMap() {
  static const int registered = [] {
    qRegisterMetaType<CountryInfo>("CountryInfo");
    return qRegisterMetaType<HttpKeyvalMap>("HttpKeyvalMap");
  }();
  (void)registered;
}

}  // namespace YBEX_SPACE
