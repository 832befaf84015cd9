# The fonts the plugin ships in its resource folder, each with its licence, from Debian's packages;
# the Linux build and the Windows release zip both take them from here. DejaVu Sans is the main
# font; the fallback fonts are Droid Sans Fallback for Chinese and Japanese, NanumGothic for
# Korean (Droid has no Hangul) and Symbola for symbols and emoji in outline.
set(TOLVANE_FONT /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf CACHE FILEPATH "TrueType font shipped with the plugin")
set(TOLVANE_FONT_LICENSE /usr/share/doc/fonts-dejavu-core/copyright CACHE FILEPATH "Licence of that font")
set(TOLVANE_CJK_FONT /usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf CACHE FILEPATH "Fallback font for CJK")
set(TOLVANE_CJK_FONT_LICENSE /usr/share/doc/fonts-droid-fallback/copyright CACHE FILEPATH "Licence of that font")
set(TOLVANE_KOREAN_FONT /usr/share/fonts/truetype/nanum/NanumGothic.ttf CACHE FILEPATH "Fallback font for Korean")
set(TOLVANE_KOREAN_FONT_LICENSE /usr/share/doc/fonts-nanum/copyright CACHE FILEPATH "Licence of that font")
set(TOLVANE_SYMBOL_FONT /usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf CACHE FILEPATH "Fallback font for symbols and emoji")
set(TOLVANE_SYMBOL_FONT_LICENSE /usr/share/doc/fonts-symbola/copyright CACHE FILEPATH "Licence of that font")
