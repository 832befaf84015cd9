#include "textlayout.h"

#include <fribidi.h>

#include <algorithm>
#include <cstdint>
#include <numeric>

#include "fontset.h"

namespace {

// ---- Cleaning ---------------------------------------------------------------------------------

bool isContinuationByte(unsigned char b, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return b >= low && b <= high;
}

void keep(std::u32string& out, char32_t c) {
    if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029) {
        out += U' ';
        return;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return;  // the remaining control characters
    out += c;
}

// ---- Characters that belong to the one before them ---------------------------------------------

hb_unicode_funcs_t* unicode() {
    return hb_unicode_funcs_get_default();
}

bool isMark(char32_t c) {
    switch (hb_unicode_general_category(unicode(), c)) {
        case HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK:
        case HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK:
        case HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK: return true;
        default: return false;
    }
}

// Joiners, variation selectors, emoji modifiers and tags: often in no font, always part of the
// character they follow.
bool isJoinerOrSelector(char32_t c) {
    return c == 0x200C || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF) ||
           (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0020 && c <= 0xE007F);
}

bool isRegionalIndicator(char32_t c) {
    return c >= 0x1F1E6 && c <= 0x1F1FF;
}

// Whether text[i] continues the grapheme that text[i - 1] belongs to.
bool continues(const std::u32string& text, std::size_t i) {
    if (i == 0) return false;
    if (isMark(text[i]) || isJoinerOrSelector(text[i]) || text[i - 1] == 0x200D) return true;
    if (isRegionalIndicator(text[i])) {  // flags are pairs
        // Flags are never this long; the bound keeps a title of nothing but them linear.
        std::size_t before = 0;
        while (before < i && before < 64 && isRegionalIndicator(text[i - 1 - before])) ++before;
        return before % 2 == 1;
    }
    return false;
}

bool isRealScript(hb_script_t script) {
    return script != HB_SCRIPT_COMMON && script != HB_SCRIPT_INHERITED && script != HB_SCRIPT_UNKNOWN;
}

int pixelsUp(int sixtyFourths) {
    return (sixtyFourths + 63) >> 6;
}

}  // namespace

TextLayout::TextLayout(FontSet& fonts) : fonts(fonts), buffer(hb_buffer_create()) {}

TextLayout::~TextLayout() {
    hb_buffer_destroy(buffer);
}

std::u32string TextLayout::clean(const std::string& utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    const std::size_t n = utf8.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            if (b == '\r' && i + 1 < n && s[i + 1] == '\n') ++i;  // one line break, one space
            keep(out, b);
            ++i;
            continue;
        }
        // The lead byte says how many bytes follow and which range the first of them may take
        // (no overlong forms, no surrogates, nothing past U+10FFFF).
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        char32_t c = 0;
        if (b >= 0xC2 && b <= 0xDF) length = 2, c = b & 0x1F;
        else if (b >= 0xE0 && b <= 0xEF) length = 3, c = b & 0x0F, low = b == 0xE0 ? 0xA0 : 0x80, high = b == 0xED ? 0x9F : 0xBF;
        else if (b >= 0xF0 && b <= 0xF4) length = 4, c = b & 0x07, low = b == 0xF0 ? 0x90 : 0x80, high = b == 0xF4 ? 0x8F : 0xBF;
        std::size_t taken = 1;
        bool whole = length > 0;
        for (; whole && taken < length; ++taken) {
            if (i + taken >= n || !isContinuationByte(s[i + taken], taken == 1 ? low : 0x80, taken == 1 ? high : 0xBF)) {
                whole = false;
                break;
            }
            c = (c << 6) | (s[i + taken] & 0x3F);
        }
        // A broken sequence is one U+FFFD, and the byte that broke it starts afresh.
        keep(out, whole ? c : U'\uFFFD');
        i += taken;
    }
    return out;
}

TextLine TextLayout::shape(std::u32string text, float size) {
    TextLine line;
    line.size = size;
    const std::size_t n = text.size();
    line.cutAllowed.assign(n + 1, true);
    if (n == 0 || fonts.size() == 0) {
        line.text = std::move(text);
        return line;
    }
    fonts.setSize(size);

    // Every character to the first font that has it; what belongs to the character before stays
    // in its font when that font can draw it.
    for (char32_t& c : text)
        if (c == 0xFFFD && fonts.firstWith(c) < 0) c = '?';
    std::vector<int> face(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        int chosen = -1;
        if (continues(text, i) && (isJoinerOrSelector(text[i]) || fonts.hasGlyph(static_cast<std::size_t>(face[i - 1]), text[i])))
            chosen = face[i - 1];
        if (chosen < 0) chosen = fonts.firstWith(text[i]);
        if (chosen < 0) chosen = i > 0 ? face[i - 1] : 0;  // no font has it: its missing-glyph box
        face[i] = chosen;
    }

    // The bidi algorithm: levels for the paragraph, then the line's display order.
    const int length = static_cast<int>(n);
    std::vector<FriBidiChar> chars(text.begin(), text.end());
    std::vector<FriBidiCharType> types(n);
    std::vector<FriBidiBracketType> brackets(n);
    std::vector<FriBidiLevel> levels(n, 0);
    fribidi_get_bidi_types(chars.data(), length, types.data());
    fribidi_get_bracket_types(chars.data(), length, types.data(), brackets.data());
    FriBidiParType base = FRIBIDI_PAR_ON;
    if (!fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), length, &base, levels.data())) {
        base = FRIBIDI_PAR_LTR;
        std::fill(levels.begin(), levels.end(), 0);
    }
    const FriBidiLevel baseLevel = FRIBIDI_DIR_TO_LEVEL(base);
    std::vector<FriBidiLevel> lineLevels = levels;
    std::vector<FriBidiStrIndex> visualToLogical(n);
    std::iota(visualToLogical.begin(), visualToLogical.end(), 0);
    if (!fribidi_reorder_line(0, types.data(), length, 0, base, lineLevels.data(), nullptr, visualToLogical.data())) {
        lineLevels = levels;
        std::iota(visualToLogical.begin(), visualToLogical.end(), 0);
    }

    // Scripts: common characters (spaces, digits, punctuation) join the script around them.
    std::vector<hb_script_t> script(n, HB_SCRIPT_COMMON);
    hb_script_t current = HB_SCRIPT_COMMON;
    for (std::size_t i = 0; i < n; ++i) {
        const hb_script_t own = hb_unicode_script(unicode(), text[i]);
        if (isRealScript(own)) current = own;
        script[i] = current;
    }
    for (std::size_t i = n; i-- > 0;)
        if (!isRealScript(script[i]) && i + 1 < n) script[i] = script[i + 1];

    // Runs of one level, one font and one script, in logical order.
    struct Run {
        std::size_t start, length;
    };
    std::vector<Run> runs;
    std::vector<std::size_t> runOf(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (i == 0 || lineLevels[i] != lineLevels[i - 1] || face[i] != face[i - 1] || script[i] != script[i - 1])
            runs.push_back({i, 0});
        ++runs.back().length;
        runOf[i] = runs.size() - 1;
    }
    std::vector<std::size_t> visualRuns;
    for (std::size_t v = 0; v < n; ++v) {
        const std::size_t run = runOf[static_cast<std::size_t>(visualToLogical[v])];
        if (visualRuns.empty() || visualRuns.back() != run) visualRuns.push_back(run);
    }

    // Each run shaped with the text around it as context, its glyphs already in display order.
    std::vector<bool> clusterStart(n + 1, false);
    clusterStart[0] = clusterStart[n] = true;
    int pen = 0;
    int inkLeft = INT32_MAX, inkRight = INT32_MIN;
    for (std::size_t index : visualRuns) {
        const Run& run = runs[index];
        const std::size_t first = run.start;
        hb_buffer_clear_contents(buffer);
        hb_buffer_add_utf32(buffer, reinterpret_cast<const std::uint32_t*>(text.data()), length,
                            static_cast<unsigned>(first), static_cast<int>(run.length));
        hb_buffer_set_direction(buffer, (lineLevels[first] & 1) ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
        hb_buffer_set_script(buffer, script[first]);
        hb_buffer_guess_segment_properties(buffer);
        hb_font_t* font = fonts.hbFont(static_cast<std::size_t>(face[first]));
        // libgd never kerned these scripts (it reads only the old kern table, which our fonts
        // lack): left unkerned, a title that fits is drawn where it was.
        static const hb_feature_t noKerning = {HB_TAG('k', 'e', 'r', 'n'), 0, HB_FEATURE_GLOBAL_START, HB_FEATURE_GLOBAL_END};
        const bool unkerned = script[first] == HB_SCRIPT_LATIN || script[first] == HB_SCRIPT_CYRILLIC ||
                              script[first] == HB_SCRIPT_GREEK || script[first] == HB_SCRIPT_COMMON;
        hb_shape(font, buffer, &noKerning, unkerned ? 1 : 0);
        unsigned count = 0;
        const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
        const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, nullptr);
        for (unsigned g = 0; g < count; ++g) {
            const int x = pen + positions[g].x_offset;
            const int y = -positions[g].y_offset;
            line.glyphs.push_back({face[first], infos[g].codepoint, x, y});
            if (infos[g].cluster < n) clusterStart[infos[g].cluster] = true;
            hb_glyph_extents_t extents;
            if (hb_font_get_glyph_extents(font, infos[g].codepoint, &extents) && extents.width != 0) {
                inkLeft = std::min(inkLeft, x + std::min(extents.x_bearing, extents.x_bearing + extents.width));
                inkRight = std::max(inkRight, x + std::max(extents.x_bearing, extents.x_bearing + extents.width));
            }
            pen += positions[g].x_advance;
        }
    }
    line.inkLeft = inkLeft == INT32_MAX ? 0 : inkLeft;
    line.inkRight = inkRight == INT32_MIN ? 0 : inkRight;

    // Where a cut may fall: between graphemes as HarfBuzz clusters them, never within a run
    // embedded in the other direction (right to left inside left to right text, say).
    for (std::size_t k = 1; k < n; ++k)
        line.cutAllowed[k] = clusterStart[k] && !continues(text, k) &&
                             !(levels[k - 1] > baseLevel && levels[k] > baseLevel);
    line.text = std::move(text);
    return line;
}

bool TextLayout::fits(const TextLine& line, int width) {
    // A pixel spare: antialiasing and the pen's rounding may reach one further than the metrics.
    return line.glyphs.empty() || pixelsUp(line.inkRight) + 1 <= width;
}

TextLine TextLayout::fit(const std::u32string& text, float size, float minSize, int width) {
    TextLine none;
    none.size = size;
    if (width <= 0 || text.empty() || size <= 0) return none;
    minSize = std::min(std::max(minSize, 0.5f), size);

    TextLine line = shape(text, size);
    if (fits(line, width)) return line;

    // Shrink in proportion to the overflow, a few steps at most (hinting makes width a little
    // uneven in the size).
    float current = size;
    for (int step = 0; step < 6 && current > minSize; ++step) {
        const float wanted = current * static_cast<float>(width - 1) / static_cast<float>(pixelsUp(line.inkRight) + 1);
        current = std::max(minSize, std::min(wanted, current - 0.125f));
        line = shape(text, current);
        if (fits(line, width)) return line;
    }
    if (current != minSize) line = shape(text, minSize);
    if (fits(line, width)) return line;

    // Still too wide at the floor: the longest allowed start of the text that fits with the
    // ellipsis after it.
    const std::u32string ellipsis = fonts.firstWith(U'\u2026') >= 0 ? U"\u2026" : U"...";
    std::vector<std::size_t> cuts;
    for (std::size_t k = 0; k < line.text.size(); ++k)
        if (line.cutAllowed[k]) cuts.push_back(k);
    auto cutAt = [&](std::size_t k) {
        std::u32string start = line.text.substr(0, k);
        while (!start.empty() && start.back() == U' ') start.pop_back();
        TextLine cut = shape(start + ellipsis, minSize);
        cut.cut = true;
        return cut;
    };
    TextLine best = none;
    std::size_t low = 0, high = cuts.size();  // cuts[low .. high) not yet tried
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        TextLine candidate = cutAt(cuts[middle]);
        if (fits(candidate, width)) {
            best = std::move(candidate);
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return best;
}

void TextLayout::draw(gdImage* image, const TextLine& line, int x, int y, int red, int green, int blue,
                      int clipRight) {
    if (line.glyphs.empty() || !image->trueColor) return;
    fonts.setSize(line.size);
    const int right = std::min(clipRight, gdImageSX(image));
    const int bottom = gdImageSY(image);
    for (const PlacedGlyph& glyph : line.glyphs) {
        FT_Face face = fonts.ftFace(static_cast<std::size_t>(glyph.face));
        if (FT_Load_Glyph(face, glyph.glyph, FT_LOAD_DEFAULT) != 0) continue;
        FT_GlyphSlot slot = face->glyph;
        if (slot->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) continue;
        const FT_Bitmap& bitmap = slot->bitmap;
        if (bitmap.pitch < 0) continue;
        const bool mono = bitmap.pixel_mode == FT_PIXEL_MODE_MONO;
        if (!mono && bitmap.pixel_mode != FT_PIXEL_MODE_GRAY) continue;
        const int left = x + ((glyph.x + 32) >> 6) + slot->bitmap_left;
        const int top = y + ((glyph.y + 32) >> 6) - slot->bitmap_top;
        for (unsigned row = 0; row < bitmap.rows; ++row) {
            const int py = top + static_cast<int>(row);
            if (py < 0 || py >= bottom) continue;
            const unsigned char* source = bitmap.buffer + static_cast<std::size_t>(row) * static_cast<unsigned>(bitmap.pitch);
            int* target = image->tpixels[py];
            for (unsigned column = 0; column < bitmap.width; ++column) {
                const int px = left + static_cast<int>(column);
                if (px < 0 || px >= right) continue;
                const int cover = mono ? ((source[column >> 3] & (0x80 >> (column & 7))) ? 255 : 0) : source[column];
                if (cover == 0) continue;
                const int was = target[px];
                auto mix = [cover](int from, int to) { return from + ((to - from) * cover + (to >= from ? 127 : -127)) / 255; };
                target[px] = gdTrueColorAlpha(mix(gdTrueColorGetRed(was), red), mix(gdTrueColorGetGreen(was), green),
                                              mix(gdTrueColorGetBlue(was), blue), gdTrueColorGetAlpha(was));
            }
        }
    }
}
