// The GUI's compiled-in pictures and translations, and the fonts its forms name.
#pragma once

// Registers the ":/images/" and ":/lang/" bundles. Call once, before the first widget.
void registerGuiResources();
// Maps the forms' font families to one installed here that also draws Chinese.
void installFontSubstitutes();
