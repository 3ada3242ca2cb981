#include "ui/canvas/node_canvas_items.h"

#include "ui/kit/paint_crew.h"
#include "ui/kit/theme.h"

#include <QApplication>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHash>
#include <QPainter>
#include <QPalette>
#include <QPen>
#include <QPolygonF>
#include <QStyleOptionGraphicsItem>
#include <QTextLayout>
#include <QTransform>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <list>
#include <memory>
#include <unordered_map>

namespace ui {

namespace {

constexpr double TEXT_BOX = 4000.0;  // half-size of the boxes texts are aligned in
constexpr double TITLE_GAP = 2.0;  // world units between a worker's role line and title, and under the title

// Tk's default arrowhead, in screen pixels.
constexpr double ARROW_TIP_TO_NECK = 8.0;
constexpr double ARROW_TIP_TO_BACK = 10.0;
constexpr double ARROW_HALF_WIDTH = 3.0;

const QColor& panel_fill() {
    static const QColor c(QLatin1String(canvas_colours::PANEL_FILL));
    return c;
}
const QColor& panel_outline() {
    static const QColor c(QLatin1String(canvas_colours::PANEL_OUTLINE));
    return c;
}
const QColor& oval_fill() {
    static const QColor c(QLatin1String(canvas_colours::OVAL_FILL));
    return c;
}
const QColor& source_port() {
    static const QColor c(QLatin1String(canvas_colours::SOURCE_PORT));
    return c;
}
const QColor& port_outline() {
    static const QColor c(QLatin1String(canvas_colours::PORT_OUTLINE));
    return c;
}
const QColor& out_color() {
    static const QColor c(QLatin1String(canvas_colours::OUT_PORT));
    return c;
}

const QColor& text_colour() {
    static const QColor c(QLatin1String(canvas_colours::TEXT));
    return c;
}

QPen outline_pen(const QColor& color, double width_px) {
    QPen pen(color);
    pen.setCosmetic(true);  // line widths are screen pixels at every zoom
    pen.setWidthF(width_px);
    pen.setJoinStyle(Qt::MiterJoin);
    return pen;
}

// A text's font: family, weight and size factor. Its point size at a scale is
// the whole part of factor × scale, at least one point.
struct TextFont {
    bool courier = false;
    double factor = 11;
    bool bold = false;
};
constexpr TextFont ICON_FONT{false, 24, false};
constexpr TextFont DOCUMENT_FONT{false, 20, false};
constexpr TextFont OUT_FONT{false, 6, false};
constexpr TextFont TITLE_FONT{false, 11, true};
constexpr TextFont ROLE_FONT{true, 9, true};

int text_points(const TextFont& f, double scale) {
    return std::max(1, text_size(f.factor, scale));
}

// The same size in world units under the scaled painter, as texts were drawn
// before they were kept as pictures: it still decides where titles wrap, and
// draws the texts the pictures leave out.
QFont world_font(const TextFont& f, double scale) {
    QFont font(QString::fromLatin1(f.courier ? "Courier" : "Arial"));
    font.setStyleHint(f.courier ? QFont::TypeWriter : QFont::SansSerif);
    font.setBold(f.bold);
    font.setPointSizeF(text_points(f, scale) / scale);
    return font;
}

// Texts are drawn in device pixels at their whole point size, as the sizes
// are defined, and kept as pictures: at a new zoom step within the same point
// size every text is copied instead of laid out and rasterised again (which
// for the colour emoji means decoding their bitmaps). The layouts of a size
// are shared by every node that repeats a role line, icon or badge.
struct TextBlock {
    QTextLayout layout;
    qreal width = 0.0;
    qreal height = 0.0;
    // One picture per line, per colour and device pixel ratio; offset: where
    // the line's top-left corner lies in the picture, in device-independent pixels.
    struct Stamp {
        QImage image;
        QPointF offset;
    };
    struct Stamps {
        QRgb color;
        qreal dpr;
        std::vector<Stamp> lines;
    };
    std::vector<Stamps> stamps;
};

struct TextKey {
    int font = 0;  // font_id
    int dpi = 0;
    std::vector<int> lines;  // characters per line; empty: one unwrapped line
    QString text;
    bool operator==(const TextKey&) const = default;
};

struct TextKeyHash {
    size_t operator()(const TextKey& k) const {
        size_t seed = size_t(k.font) * 1000003u + size_t(k.dpi) * 8191u;
        for (int n : k.lines) seed = seed * 131u + size_t(n);
        return qHash(k.text, seed);
    }
};

// Where a wrapped text breaks: its world-unit font and wrap width, × 64.
struct BreakKey {
    int world = 0;
    int wrap = 0;
    QString text;
    bool operator==(const BreakKey&) const = default;
};

struct BreakKeyHash {
    size_t operator()(const BreakKey& k) const {
        return qHash(k.text, size_t(k.world) * 8191u + size_t(k.wrap));
    }
};

}  // namespace

class TextCache {
  public:
    bool pictures = true;   // false: texts drawn directly, as the pictures are made
    std::uint64_t run = 0;  // the last run of images it was readied for

    const QFont& font(const TextFont& f, int points) {
        const int id = font_id(f, points);
        auto it = fonts.find(id);
        if (it != fonts.end()) return it->second;
        QFont font(QString::fromLatin1(f.courier ? "Courier" : "Arial"));
        font.setStyleHint(f.courier ? QFont::TypeWriter : QFont::SansSerif);
        font.setBold(f.bold);
        font.setPointSizeF(points);
        return fonts.emplace(id, font).first->second;
    }

    // The layout in device pixels at the text's point size for this scale.
    // Wrapped texts (wrap: world units) break where the same size in world
    // units under the scaled painter breaks them, as they always did: the two
    // measure a few percent apart. A text clear of its wrap width shares the
    // unwrapped layout, so that a zoom step lays out only texts near the edge.
    TextBlock* get(const TextFont& f, double scale, int dpi, const QString& text, qreal wrap) {
        const int points = text_points(f, scale);
        font(f, points);
        TextKey key{font_id(f, points), dpi, {}, text};
        TextBlock* whole = find_or_make(key);
        if (wrap <= 0.0) return whole;
        if (whole->layout.lineCount() == 1 && whole->width <= CLEAR * wrap * scale) return whole;
        key.lines = breaks(f, scale, text, wrap);
        // Most zoom steps leave the breaks, and with them the layout and pictures, as they were.
        if (key.lines.size() <= 1) return whole;
        return find_or_make(key);
    }

    // The picture of one line in this colour, made on first use.
    const TextBlock::Stamp& stamp(TextBlock* block, int line_index, const QColor& color, qreal dpr,
                                  QPainter::RenderHints hints) {
        const QRgb rgb = color.rgba();
        auto it = std::find_if(block->stamps.begin(), block->stamps.end(),
                               [&](const TextBlock::Stamps& s) { return s.color == rgb && s.dpr == dpr; });
        if (it == block->stamps.end()) {
            block->stamps.push_back(
                {rgb, dpr, std::vector<TextBlock::Stamp>(size_t(block->layout.lineCount()))});
            it = std::prev(block->stamps.end());
        }
        TextBlock::Stamp& st = it->lines[size_t(line_index)];
        if (st.image.isNull()) {
            st = render_line(block->layout.lineAt(line_index), color, dpr, hints);
            stamp_bytes += size_t(st.image.sizeInBytes());
        }
        return st;
    }

    // A frame at a new point size makes new entries, so the caches only grow:
    // the line breaks are dropped whole once they hold LIMIT entries, and the
    // text blocks with their pictures once they hold LIMIT entries or
    // STAMP_BUDGET bytes. The next frames make again what they draw.
    void trim() {
        if (line_breaks.size() >= LIMIT) line_breaks.clear();
        if (blocks.size() < LIMIT && stamp_bytes < STAMP_BUDGET) return;
        blocks.clear();
        stamp_bytes = 0;
    }

  private:
    static constexpr size_t LIMIT = 4096;
    static constexpr size_t STAMP_BUDGET = 16u << 20;  // bytes, per thread

    static int font_id(const TextFont& f, int points) {
        return (points << 8) | (int(f.factor) << 2) | (f.bold ? 2 : 0) | (f.courier ? 1 : 0);
    }
    static constexpr double CLEAR = 0.8;  // of the wrap width; the two sizes differ by less

    const std::vector<int>& breaks(const TextFont& f, double scale, const QString& text, qreal wrap) {
        const QFont world = world_font(f, scale);
        BreakKey key{int(std::lround(world.pointSizeF() * 64)), std::max(1, int(std::lround(wrap * 64))),
                     text};
        auto it = line_breaks.find(key);
        if (it != line_breaks.end()) return it->second;
        std::vector<int> lines;
        QTextLayout measure(text, world);
        measure.beginLayout();
        for (;;) {
            QTextLine line = measure.createLine();
            if (!line.isValid()) break;
            line.setLineWidth(wrap);
            lines.push_back(line.textLength());
        }
        measure.endLayout();
        return line_breaks.emplace(std::move(key), std::move(lines)).first->second;
    }

    TextBlock* find_or_make(const TextKey& key) {
        auto it = blocks.find(key);
        if (it != blocks.end()) return it->second.get();
        const std::vector<int>& lines = key.lines;
        auto block = std::make_unique<TextBlock>();
        QTextLayout& layout = block->layout;
        layout.setText(key.text);
        layout.setFont(fonts.at(key.font));
        layout.setCacheEnabled(true);
        QTextOption option;
        option.setTextDirection(QGuiApplication::layoutDirection());
        option.setAlignment(Qt::AlignLeft);
        layout.setTextOption(option);
        const QFontMetricsF metrics(layout.font());
        const qreal leading = metrics.leading();
        qreal height = -leading;
        qreal width = 0.0;
        layout.beginLayout();
        for (size_t i = 0;; ++i) {
            QTextLine line = layout.createLine();
            if (!line.isValid()) break;
            if (i < lines.size()) {
                line.setNumColumns(lines[i]);
            } else {
                line.setLineWidth(qreal(0x01000000));
            }
            height += leading;
            height = std::ceil(height);  // lines on whole pixels, as drawText places them
            line.setPosition(QPointF(0.0, height));
            height += line.ascent() + line.descent();  // unrounded, unlike QTextLine::height()
            width = std::max(width, line.naturalTextWidth());
        }
        layout.endLayout();
        block->width = width;
        block->height = height;
        return blocks.emplace(key, std::move(block)).first->second.get();
    }

    static TextBlock::Stamp render_line(const QTextLine& line, const QColor& color, qreal dpr,
                                        QPainter::RenderHints hints) {
        // Glyphs may reach past the line's box (bearings, emoji): painted with
        // room around it, then cut to what was painted.
        const qreal room = std::ceil(line.ascent() + line.descent()) + 4;
        const QSizeF box(line.naturalTextWidth() + 2 * room, line.ascent() + line.descent() + 2 * room);
        QImage image(int(std::ceil(box.width() * dpr)), int(std::ceil(box.height() * dpr)),
                     QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(dpr);
        image.fill(Qt::transparent);
        {
            QPainter p(&image);
            p.setRenderHints(hints, true);
            p.setPen(color);
            line.draw(&p, QPointF(room, room) - line.position());
        }
        const QRect used = painted_area(image);
        TextBlock::Stamp stamp;
        if (used.isEmpty()) return stamp;
        stamp.image = image.copy(used);
        stamp.image.setDevicePixelRatio(dpr);
        stamp.offset = QPointF(room - used.x() / dpr, room - used.y() / dpr);
        return stamp;
    }

    static QRect painted_area(const QImage& image) {
        int left = image.width(), right = -1, top = image.height(), bottom = -1;
        for (int y = 0; y < image.height(); ++y) {
            const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                if (qAlpha(row[x]) == 0) continue;
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = y;
            }
        }
        return right < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
    }

    std::unordered_map<int, QFont> fonts;
    std::unordered_map<TextKey, std::unique_ptr<TextBlock>, TextKeyHash> blocks;
    std::unordered_map<BreakKey, std::vector<int>, BreakKeyHash> line_breaks;
    size_t stamp_bytes = 0;
};

namespace {

// Texts drawText would rewrite first (tabs, returns, length variants) keep its own path.
bool plain_text(const QString& text) {
    if (text.isEmpty()) return false;
    for (QChar c : text) {
        if (c == u'\r' || c == u'\n' || c == u'\t' || c == QChar(0x9C)) return false;
    }
    return true;
}

void port(QPainter* p, Point at, const QColor& fill, const QColor& outline) {
    p->setPen(outline_pen(outline, 1.0));
    p->setBrush(fill);
    p->drawEllipse(QPointF(at.x, at.y), PORT_RADIUS, PORT_RADIUS);
}

// The top of a data source's cylinder, relative to the node's corner.
void cylinder_top(QPainter* p, const QColor& outline) {
    p->setPen(outline_pen(outline, 1.0));
    p->setBrush(oval_fill());
    p->drawEllipse(QRectF(0, -5, NODE_WIDTH, 20));
}

// ---- device-pixel shapes for the overview ------------------------------------------
// Without antialiasing a fill covers the pixels whose centres it contains, a
// 1-pixel cosmetic line the pixels right of and below it.

int px(double v) {
    return static_cast<int>(std::lround(v));
}

void fill_span(QPainter* p, double x0, double y0, double x1, double y1, const QColor& c) {
    const int l = px(x0), t = px(y0), r = px(x1), b = px(y1);
    if (r > l && b > t) p->fillRect(QRect(l, t, r - l, b - t), c);
}

// A rectangle with a 2-pixel outline centred on its edges.
void box_2px(QPainter* p, double x0, double y0, double x1, double y1, const QColor& fill,
             const QColor& outline) {
    fill_span(p, x0 - 1, y0 - 1, x1 + 1, y1 + 1, outline);
    fill_span(p, x0 + 1, y0 + 1, x1 - 1, y1 - 1, fill);
}

// A rectangle with a 1-pixel outline.
void box_1px(QPainter* p, double x0, double y0, double x1, double y1, const QColor& fill,
             const QColor& outline) {
    fill_span(p, x0, y0, x1, y1, fill);
    const int l = static_cast<int>(std::floor(x0)), t = static_cast<int>(std::floor(y0));
    const int r = static_cast<int>(std::floor(x1)), b = static_cast<int>(std::floor(y1));
    p->fillRect(QRect(l, t, r - l + 1, 1), outline);
    p->fillRect(QRect(l, b, r - l + 1, 1), outline);
    p->fillRect(QRect(l, t, 1, b - t + 1), outline);
    p->fillRect(QRect(r, t, 1, b - t + 1), outline);
}

// Port circles at these scales are a few pixels across. Painting each one
// builds a path, so each look is painted once per eighth of a pixel of
// position and then copied.
class PortStamps {
  public:
    void draw(QPainter* p, double cx, double cy, double radius, const QColor& fill, const QColor& outline) {
        Sizes& sizes = sizes_for(radius);
        const QRgb fill_rgb = fill.rgba();
        const QRgb outline_rgb = outline.rgba();
        auto style = std::find_if(sizes.styles.begin(), sizes.styles.end(), [&](const Style& st) {
            return st.fill == fill_rgb && st.outline == outline_rgb;
        });
        if (style == sizes.styles.end()) {
            sizes.styles.push_back({fill_rgb, outline_rgb, {}});
            style = std::prev(sizes.styles.end());
        }
        const double fx = std::floor(cx);
        const double fy = std::floor(cy);
        const int qx = std::clamp(static_cast<int>((cx - fx) * STEPS), 0, STEPS - 1);
        const int qy = std::clamp(static_cast<int>((cy - fy) * STEPS), 0, STEPS - 1);
        QImage& stamp = style->stamps[qy * STEPS + qx];
        if (stamp.isNull()) stamp = render(radius, fill, outline, (qx + 0.5) / STEPS, (qy + 0.5) / STEPS);
        const int origin = stamp_origin(radius);
        p->drawImage(QPoint(static_cast<int>(fx) - origin, static_cast<int>(fy) - origin), stamp);
    }

  private:
    static constexpr int STEPS = 8;
    static constexpr size_t KEPT_SIZES = 4;  // a zoom step back finds its stamps
    struct Style {
        QRgb fill;
        QRgb outline;
        std::array<QImage, STEPS * STEPS> stamps;
    };
    struct Sizes {
        double radius;
        std::vector<Style> styles;
    };

    Sizes& sizes_for(double radius) {
        for (auto it = sizes.begin(); it != sizes.end(); ++it) {
            if (it->radius != radius) continue;
            if (it != sizes.begin()) std::rotate(sizes.begin(), it, std::next(it));
            return sizes.front();
        }
        if (sizes.size() >= KEPT_SIZES) sizes.pop_back();
        sizes.insert(sizes.begin(), Sizes{radius, {}});
        return sizes.front();
    }

    static int stamp_origin(double radius) { return static_cast<int>(std::ceil(radius)) + 2; }

    static QImage render(double radius, const QColor& fill, const QColor& outline, double fx, double fy) {
        const int origin = stamp_origin(radius);
        QImage image(2 * origin + 1, 2 * origin + 1, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing, false);
        // World units under the view's scale, as the node item paints its ports.
        const double scale = radius / PORT_RADIUS;
        p.setTransform(QTransform(scale, 0, 0, scale, origin + fx, origin + fy));
        p.setPen(outline_pen(outline, 1.0));
        p.setBrush(fill);
        p.drawEllipse(QPointF(0, 0), PORT_RADIUS, PORT_RADIUS);
        return image;
    }

    std::list<Sizes> sizes;
};

}  // namespace

struct PaintCache {
    static constexpr size_t IMAGE_BUDGET = 64u << 20;  // bytes
    TextCache text;                                    // the window thread's
    PortStamps stamps;
    std::uint64_t frame = 1;
    size_t image_bytes = 0;
    bool text_pictures = true;
    QColor text_color;  // the toolkit's default, read once a frame on the window thread
    // Threads that paint node images next to the window thread, each with its
    // own text layouts and pictures (the window thread's are `text`): fonts and
    // layouts never cross threads. Started at the first frame that needs them.
    std::unique_ptr<PaintCrewOf<TextCache>> workers;
    std::uint64_t image_runs = 0;  // runs of images on the workers so far
    static constexpr int MAX_WORKERS = 3;
};

namespace {

// max_bottom: lines reaching below it (relative to r's top, world units) are left out.
void draw_text(TextCache& cache, QPainter* p, const QRectF& r, int flags, const QString& text,
               const TextFont& f, const QColor& color, double scale, qreal max_bottom = -1.0) {
    const QTransform t = p->worldTransform();
    if (!plain_text(text) || t.type() > QTransform::TxScale) {
        p->setPen(color);
        p->setFont(world_font(f, scale));
        p->drawText(r, flags, text);
        return;
    }
    const QPaintDevice* device = p->device();
    const int dpi = device ? device->logicalDpiY() : 0;
    const qreal dpr = device ? device->devicePixelRatio() : 1.0;
    const QRectF box = t.mapRect(r);
    const qreal wrap = (flags & Qt::TextWordWrap) ? std::max<qreal>(0, r.width()) : 0.0;
    TextBlock* block = cache.get(f, scale, dpi, text, wrap);
    qreal yoff = 0.0;
    if (flags & Qt::AlignVCenter) yoff = (box.height() - block->height) / 2;
    const qreal bottom = max_bottom * t.m22();
    p->setWorldTransform(QTransform());
    p->setPen(color);
    for (int i = 0; i < block->layout.lineCount(); ++i) {
        const QTextLine line = block->layout.lineAt(i);
        if (max_bottom >= 0.0 && i > 0 && yoff + line.y() + line.ascent() + line.descent() > bottom) break;
        const qreal advance = line.horizontalAdvance();
        qreal xoff = 0.0;
        if (flags & Qt::AlignRight) {
            xoff = box.width() - advance;
        } else if (flags & Qt::AlignHCenter) {
            xoff = (box.width() - advance) / 2;
        }
        // On whole device pixels, where a picture shows exactly as the line drawn there;
        // the baseline on the pixel row the glyphs would have been rounded to.
        const qreal ascent = line.ascent() * dpr;
        const QPointF at(std::round((box.x() + xoff) * dpr) / dpr,
                         (std::round((box.y() + yoff + line.y()) * dpr + ascent) - std::round(ascent)) / dpr);
        if (cache.pictures) {
            const TextBlock::Stamp& st = cache.stamp(block, i, color, dpr, p->renderHints());
            if (!st.image.isNull()) p->drawImage(at - st.offset, st.image);
        } else {
            line.draw(p, at - line.position());
        }
    }
    p->setWorldTransform(t);
}

void text_centred(TextCache& cache, QPainter* p, double cx, double cy, const QString& text, const TextFont& f,
                  const QColor& color, double scale) {
    draw_text(cache, p, QRectF(cx - TEXT_BOX, cy - TEXT_BOX, 2 * TEXT_BOX, 2 * TEXT_BOX), Qt::AlignCenter,
              text, f, color, scale);
}

void text_wrapped_centred(TextCache& cache, QPainter* p, double cx, double cy, double wrap,
                          const QString& text, const TextFont& f, const QColor& color, double scale) {
    wrap = std::max(wrap, 1.0);
    draw_text(cache, p, QRectF(cx - wrap / 2, cy - TEXT_BOX, wrap, 2 * TEXT_BOX),
              Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextWordWrap, text, f, color, scale);
}

void text_left_middle(TextCache& cache, QPainter* p, double x, double cy, const QString& text,
                      const TextFont& f, const QColor& color, double scale) {
    draw_text(cache, p, QRectF(x, cy - TEXT_BOX, 2 * TEXT_BOX, 2 * TEXT_BOX),
              Qt::AlignLeft | Qt::AlignVCenter, text, f, color, scale);
}

void text_right_middle(TextCache& cache, QPainter* p, double x, double cy, const QString& text,
                       const TextFont& f, const QColor& color, double scale) {
    draw_text(cache, p, QRectF(x - 2 * TEXT_BOX, cy - TEXT_BOX, 2 * TEXT_BOX, 2 * TEXT_BOX),
              Qt::AlignRight | Qt::AlignVCenter, text, f, color, scale);
}

}  // namespace

std::shared_ptr<PaintCache> make_paint_cache() {
    auto cache = std::make_shared<PaintCache>();
    cache->text_color = QApplication::palette().color(QPalette::WindowText);
    return cache;
}

void render_images(PaintCache* cache, const QTransform& view, const QRectF& visible,
                   QPainter::RenderHints hints, const std::vector<NodeItem*>& items) {
    std::vector<size_t> stale;  // positions in items
    for (size_t i = 0; i < items.size(); ++i) {
        NodeItem* item = items[i];
        if (!item->isVisible() || !item->world_rect().intersects(visible)) continue;
        // The transform the scene paints the item with.
        const QTransform t = QTransform::fromTranslate(item->pos().x(), item->pos().y()) * view;
        if (t.type() <= QTransform::TxScale && item->prepare_image(t, hints)) stale.push_back(i);
    }
    // A few images are made faster than the threads are woken.
    constexpr size_t FEW = 6;
    if (stale.size() < FEW) {
        for (size_t i : stale) items[i]->render_image(cache->text);
        return;
    }
    if (!cache->workers)
        cache->workers = std::make_unique<PaintCrewOf<TextCache>>(
            PaintCrew::spare_cores(PaintCache::MAX_WORKERS), &cache->text);
    // Each image is made by one thread. A node goes first to the same thread
    // every time (by its place in items), which then has its texts' pictures;
    // a thread done with its own takes what the others have not started, so
    // that the frame never waits for a thread the system has not run yet.
    // Each thread readies its texts for the run before its first image.
    const std::uint64_t run_number = ++cache->image_runs;
    const bool pictures = cache->text_pictures;
    cache->workers->draw_from_homes(stale, [&](size_t n, TextCache& texts) {
        if (texts.run != run_number) {
            texts.run = run_number;
            texts.pictures = pictures;
            texts.trim();
        }
        items[stale[n]]->render_image(texts);
    });
}

void next_frame(PaintCache* cache) {
    ++cache->frame;
    cache->text.pictures = cache->text_pictures;
    cache->text.trim();
    cache->text_color = QApplication::palette().color(QPalette::WindowText);
}

void set_text_pictures(PaintCache* cache, bool on) {
    cache->text_pictures = on;
    cache->text.pictures = on;
}

void trim_images(PaintCache* cache, const std::vector<NodeItem*>& items) {
    if (cache->image_bytes <= PaintCache::IMAGE_BUDGET) return;
    for (NodeItem* item : items) {
        if (item->last_painted() != cache->frame) item->drop_image();
    }
}

double scale_band(double scale) {
    if (!(scale > 0.0) || !std::isfinite(scale)) return 1.0;
    return std::exp2(std::floor(std::log2(scale)));
}

// ---- NodeItem ---------------------------------------------------------------------

NodeItem::NodeItem(const double* scale, PaintCache* cache) : scale(scale), cache(cache) {
    rescale();
}

bool NodeItem::set_node(const core::NodeRecord& node, bool is_selected) {
    bool moved = node.x() != record.x() || node.y() != record.y() || !record.has_id();
    if (!moved && is_selected == selected && node == record) return false;
    record = node;
    selected = is_selected;
    const std::string type = record.type();
    kind = type == core::NODE_TYPE_DATA_SOURCE ? Kind::DataSource
           : type == core::NODE_TYPE_REVIEW    ? Kind::Review
                                               : Kind::Worker;
    look = node_look(record, selected);
    node_status = record.status();
    record_x = record.x();
    record_y = record.y();
    refresh_colors();
    if (moved) setPos(record.x(), record.y());
    invalidate();
    return true;
}

Point NodeItem::output_port(const std::string& port_loc) const {
    const Point offset = output_port_offset(kind == Kind::Worker, port_loc);
    return {record_x + offset.x, record_y + offset.y};
}

void NodeItem::refresh_colors() {
    fill = QColor(look.fill);
    outline = QColor(look.outline);
    role_color = QColor(look.role_color);
    badge_color = QColor(look.badge_color);
}

void NodeItem::rescale() {
    // Ports stick out by their radius, the 2-pixel outline by half its width.
    const double wanted = PORT_RADIUS + 2.0 / scale_band(*scale);
    if (wanted == margin) return;
    prepareGeometryChange();
    margin = wanted;
}

void NodeItem::set_badge(const QString& text) {
    if (look.badge == text) return;
    look.badge = text;
    invalidate();
}

QRectF NodeItem::boundingRect() const {
    return QRectF(-margin, -margin, NODE_WIDTH + 2 * margin, NODE_HEIGHT + 2 * margin);
}

bool NodeItem::prepare_image(const QTransform& t, QPainter::RenderHints hints) {
    // As the toolkit's device cache does: painted at the transform less its
    // whole pixels, then copied to the whole-pixel corner.
    const QRect area = t.mapRect(boundingRect()).toAlignedRect();
    const QTransform local = t * QTransform::fromTranslate(-area.x(), -area.y());
    if (image_valid && image.size() == area.size() && local == image_transform) return false;
    const size_t bytes = size_t(area.width()) * size_t(area.height()) * 4;
    if (storage.size() < bytes) {
        drop_image();
        storage.resize(bytes + bytes / 4);
        cache->image_bytes += storage.capacity();
    }
    image = QImage(storage.data(), area.width(), area.height(), area.width() * 4,
                   QImage::Format_ARGB32_Premultiplied);
    image_transform = local;
    image_corner = area.topLeft();
    image_hints = hints;
    image_valid = true;
    return true;
}

void NodeItem::render_image(TextCache& texts) {
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHints(image_hints, true);
    p.setWorldTransform(image_transform);
    paint_content(&p, texts);
}

void NodeItem::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    painted_frame = cache->frame;
    const QTransform t = painter->worldTransform();
    if (t.type() > QTransform::TxScale) {
        paint_content(painter, cache->text);
        return;
    }
    // Usually made already, several at once (render_images).
    if (prepare_image(t, painter->renderHints())) render_image(cache->text);
    painter->setWorldTransform(QTransform());
    painter->drawImage(image_corner, image);
    painter->setWorldTransform(t);
}

NodeItem::~NodeItem() {
    cache->image_bytes -= storage.capacity();
}

void NodeItem::drop_image() {
    cache->image_bytes -= storage.capacity();
    image = QImage();
    storage.clear();
    storage.shrink_to_fit();
    image_valid = false;
}

void NodeItem::invalidate() {
    image_valid = false;
    update();
}

void NodeItem::paint_content(QPainter* painter, TextCache& texts) const {
    const double s = *scale;
    painter->setRenderHint(QPainter::Antialiasing, icons_visible(s));
    switch (kind) {
        case Kind::DataSource:
            paint_data_source(painter, s, texts);
            break;
        case Kind::Review:
            paint_review(painter, s, texts);
            break;
        case Kind::Worker:
            paint_worker(painter, s, texts);
            break;
    }
    paint_ports(painter);
}

void NodeItem::paint_data_source(QPainter* p, double s, TextCache& texts) const {
    p->setPen(outline_pen(outline, 2.0));
    p->setBrush(fill);
    p->drawRect(QRectF(0, 0, NODE_WIDTH, NODE_HEIGHT));
    cylinder_top(p, outline);
    if (!titles_visible(s)) return;
    text_centred(texts, p, NODE_WIDTH / 2, NODE_HEIGHT / 2, QString::fromUtf8("\U0001F4BE DATA SOURCE"),
                 ROLE_FONT, source_port(), s);
    text_wrapped_centred(texts, p, NODE_WIDTH / 2, NODE_HEIGHT / 2 + 15 / s, NODE_WIDTH - 10 / s, look.title,
                         TITLE_FONT, text_colour(), s);
}

void NodeItem::paint_review(QPainter* p, double s, TextCache& texts) const {
    p->setPen(outline_pen(outline, 2.0));
    p->setBrush(fill);
    p->drawRect(QRectF(0, 0, NODE_WIDTH, NODE_HEIGHT));
    if (icons_visible(s))
        text_centred(texts, p, NODE_WIDTH / 2, NODE_HEIGHT / 3, look.icon, ICON_FONT, text_colour(), s);
    if (titles_visible(s)) {
        text_wrapped_centred(texts, p, NODE_WIDTH / 2, 0.7 * NODE_HEIGHT, NODE_WIDTH - 10 / s, look.title,
                             TITLE_FONT, text_colour(), s);
    }
}

WorkerTextPlaces NodeItem::worker_text_places(int dpi) const {
    return worker_text_places(dpi, cache->text);
}

WorkerTextPlaces NodeItem::worker_text_places(int dpi, TextCache& text) const {
    WorkerTextPlaces places;
    if (kind != Kind::Worker) return places;
    const double s = *scale;
    const double cw = CARD_FRACTION * NODE_WIDTH;
    // Layouts are in device pixels; places in world units.
    auto layout = [&](const TextFont& f, const QString& t, double wrap) {
        return text.get(f, s, dpi, t, wrap);
    };
    if (icons_visible(s)) {
        const TextBlock* doc = layout(DOCUMENT_FONT, QString::fromUtf8(core::DATA_SOURCE_ICON), 0);
        const double dw = doc->width / s;
        const double dh = doc->height / s;
        places.document = QRectF(cw + 25 - dw / 2, NODE_HEIGHT / 2 - dh / 2, dw, dh);
        const TextBlock* out = layout(OUT_FONT, QStringLiteral("OUT"), 0);
        const double ow = out->width / s;
        const double oh = out->height / s;
        // 15 screen pixels under the panel's middle, but never onto the glyph.
        const double cy = std::max(NODE_HEIGHT / 2 + 15 / s, places.document.bottom() + oh / 2);
        places.out = QRectF(cw + 25 - ow / 2, cy - oh / 2, ow, oh);
    }
    if (titles_visible(s)) {
        const TextBlock* role = layout(ROLE_FONT, look.role, 0);
        places.role = QRectF(15, 65 - role->height / s / 2, role->width / s, role->height / s);
        // A title of several lines grows downwards from under the role line,
        // and lines that would leave the card are not drawn.
        const TextBlock* title = layout(TITLE_FONT, look.title, cw - 25);
        const double top = std::max(85 - title->height / s / 2, places.role.bottom() + TITLE_GAP);
        double bottom = top;
        for (int i = 0; i < title->layout.lineCount(); ++i) {
            const QTextLine line = title->layout.lineAt(i);
            const double line_bottom = top + (line.y() + line.ascent() + line.descent()) / s;
            if (i > 0 && line_bottom > NODE_HEIGHT - TITLE_GAP) break;
            bottom = line_bottom;
        }
        places.title = QRectF(15, top, title->width / s, bottom - top);
    }
    return places;
}

void NodeItem::paint_worker(QPainter* p, double s, TextCache& texts) const {
    const double cw = CARD_FRACTION * NODE_WIDTH;
    p->setPen(outline_pen(outline, 2.0));
    p->setBrush(fill);
    p->drawRect(QRectF(0, 0, cw, NODE_HEIGHT));
    p->setPen(outline_pen(panel_outline(), 1.0));
    p->setBrush(panel_fill());
    p->drawRect(QRectF(cw, 0, NODE_WIDTH - cw, NODE_HEIGHT));
    const WorkerTextPlaces places = worker_text_places(p->device() ? p->device()->logicalDpiY() : 0, texts);
    if (icons_visible(s)) {
        const QColor& text_color = cache->text_color;
        text_centred(texts, p, 25, 30, look.icon, ICON_FONT, text_color, s);
        text_centred(texts, p, cw + 25, NODE_HEIGHT / 2, QString::fromUtf8(core::DATA_SOURCE_ICON),
                     DOCUMENT_FONT, text_color, s);
        text_centred(texts, p, cw + 25, places.out.center().y(), QStringLiteral("OUT"), OUT_FONT, out_color(),
                     s);
    }
    if (titles_visible(s)) {
        text_left_middle(texts, p, 15, 65, look.role, ROLE_FONT, role_color, s);
        const double top = places.title.top();
        draw_text(texts, p, QRectF(15, top, cw - 25, NODE_HEIGHT - top),
                  Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, look.title, TITLE_FONT, text_colour(), s,
                  NODE_HEIGHT - TITLE_GAP - top);
    }
    paint_badge(p, s, texts);
}

void NodeItem::paint_badge(QPainter* p, double s, TextCache& texts) const {
    if (look.badge.isEmpty()) return;
    text_right_middle(texts, p, CARD_FRACTION * NODE_WIDTH - 5, 12, look.badge,
                      TextFont{false, double(look.badge_size), true}, badge_color, s);
}

template <class Paint>
void NodeItem::for_each_port(Paint paint) const {
    // Positions as fractions of the node's width and height.
    if (kind == Kind::DataSource) {
        paint(1.0, 0.5, panel_fill(), source_port());
        return;
    }
    paint(0.0, 0.5, panel_outline(), port_outline());
    paint(1.0, 0.5, panel_fill(), port_outline());
    if (kind == Kind::Review) return;
    paint(0.875, 0.0, panel_fill(), port_outline());
    paint(0.875, 1.0, panel_fill(), port_outline());
}

void NodeItem::paint_ports(QPainter* p) const {
    // Relative to the item, which sits at the node's corner.
    for_each_port([p](double fx, double fy, const QColor& fill, const QColor& outline) {
        port(p, {fx * NODE_WIDTH, fy * NODE_HEIGHT}, fill, outline);
    });
}

void NodeItem::paint_shapes(QPainter* p, const QTransform& to_device, double s) const {
    const QPointF corner = to_device.map(pos());
    const double x = corner.x();
    const double y = corner.y();
    const double w = NODE_WIDTH * s;
    const double h = NODE_HEIGHT * s;
    const double r = PORT_RADIUS * s;
    auto dot = [&](double fx, double fy, const QColor& dot_fill, const QColor& dot_outline) {
        cache->stamps.draw(p, x + fx * w, y + fy * h, r, dot_fill, dot_outline);
    };
    switch (kind) {
        case Kind::DataSource:
            box_2px(p, x, y, x + w, y + h, fill, outline);
            // Few nodes are data sources: their cylinder top is painted as the item paints it.
            p->setTransform(QTransform::fromTranslate(pos().x(), pos().y()) * to_device);
            cylinder_top(p, outline);
            p->resetTransform();
            break;
        case Kind::Review:
            box_2px(p, x, y, x + w, y + h, fill, outline);
            break;
        case Kind::Worker: {
            const double cw = CARD_FRACTION * w;
            box_2px(p, x, y, x + cw, y + h, fill, outline);
            box_1px(p, x + cw, y, x + w, y + h, panel_fill(), panel_outline());
            if (!look.badge.isEmpty()) {
                p->setTransform(QTransform::fromTranslate(pos().x(), pos().y()) * to_device);
                paint_badge(p, s, cache->text);
                p->resetTransform();
            }
            break;
        }
    }
    for_each_port(dot);
}

// ---- EdgeItem ---------------------------------------------------------------------

EdgeItem::EdgeItem(const double* scale) : scale(scale) {
    setZValue(0.0);
}

bool EdgeItem::set_edge(Point a, Point b, const EdgeLook& edge_look, bool port) {
    const bool geometry =
        a.x != from.x || a.y != from.y || b.x != to.x || b.y != to.y || port != into_port || band == 0.0;
    if (!geometry && edge_look.color == look.color && edge_look.dashed == look.dashed) return false;
    if (geometry) {
        from = a;
        to = b;
        into_port = port;
        band = scale_band(*scale);
        refresh_bounds();
    }
    if (edge_look.color != look.color) color = QColor(edge_look.color);
    look = edge_look;
    update();
    return true;
}

void EdgeItem::rescale() {
    if (band == 0.0 || scale_band(*scale) == band) return;
    band = scale_band(*scale);
    refresh_bounds();
}

void EdgeItem::refresh_bounds() {
    prepareGeometryChange();
    // The wide line is 3 world units; the arrowhead is sized in screen pixels.
    const double margin = 2.0 + (ARROW_TIP_TO_BACK + ARROW_HALF_WIDTH + 2.0) / band;
    bounds = QRectF(QPointF(std::min(from.x, to.x), std::min(from.y, to.y)),
                    QPointF(std::max(from.x, to.x), std::max(from.y, to.y)))
                 .adjusted(-margin, -margin, margin, margin);
}

void EdgeItem::paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) {
    paint_edge(p, *scale);
}

void EdgeItem::paint_edge(QPainter* p, double s) const {
    // Thin zoomed-out lines gain nothing from antialiasing but cost most of a frame.
    p->setRenderHint(QPainter::Antialiasing, s >= 0.5);
    const Point end = tip();
    const double length = std::hypot(end.x - from.x, end.y - from.y);
    const double ux = length > 0.0 ? (end.x - from.x) / length : 0.0;
    const double uy = length > 0.0 ? (end.y - from.y) / length : 0.0;
    // The lines stop at the arrowhead's neck, so that the head keeps its point.
    const double neck = std::min(ARROW_TIP_TO_NECK / s, length);
    const QLineF line(from.x, from.y, end.x - ux * neck, end.y - uy * neck);

    // Widths in screen pixels: w = 3 × scale, then w / 3 but at least one pixel.
    const double wide_px = 3.0 * s;
    const double thin_px = std::max(1.0, s);
    QPen wide(color);
    wide.setWidthF(wide_px / s);
    wide.setCapStyle(Qt::FlatCap);
    QPen thin(color);
    thin.setWidthF(thin_px / s);
    thin.setCapStyle(Qt::FlatCap);
    if (look.dashed) {
        // Dashes of 8 × scale on, 4 × scale off; Qt counts them in pen widths.
        wide.setDashPattern({8.0 * s / wide_px, 4.0 * s / wide_px});
        thin.setDashPattern({8.0 * s / thin_px, 4.0 * s / thin_px});
    }
    p->setBrush(Qt::NoBrush);
    // Up to a third of the scale both solid lines are the same aliased one-pixel line.
    if (look.dashed || wide_px > 1.0) {
        p->setPen(wide);
        p->drawLine(line);
    }
    p->setPen(thin);
    p->drawLine(line);

    if (length <= 0.0) return;
    const double back = ARROW_TIP_TO_BACK / s;
    const double half = (ARROW_HALF_WIDTH + thin_px / 2.0) / s;
    const QPointF head[] = {QPointF(end.x, end.y),
                            QPointF(end.x - ux * back - uy * half, end.y - uy * back + ux * half),
                            QPointF(end.x - ux * neck, end.y - uy * neck),
                            QPointF(end.x - ux * back + uy * half, end.y - uy * back - ux * half)};
    p->setPen(Qt::NoPen);
    p->setBrush(color);
    p->drawPolygon(head, 4);
}

// ---- OverviewItem -------------------------------------------------------------------

OverviewItem::OverviewItem(const double* scale, const std::vector<NodeItem*>* nodes,
                           const std::vector<EdgeItem*>* edges)
    : scale(scale), nodes(nodes), edges(edges) {
    setFlag(QGraphicsItem::ItemUsesExtendedStyleOption);  // for the exposed rectangle
    setCacheMode(QGraphicsItem::DeviceCoordinateCache);
    setZValue(0.5);  // above the edges, below any node item
}

void OverviewItem::refresh(const QRectF& dirty) {
    QRectF all;
    for (const NodeItem* n : *nodes) all |= n->world_rect();
    for (const EdgeItem* e : *edges) all |= e->boundingRect();
    if (all != bounds) {
        prepareGeometryChange();
        bounds = all;
        update();
    } else if (dirty.isNull()) {
        update();
    } else {
        update(dirty);
    }
}

void OverviewItem::paint(QPainter* p, const QStyleOptionGraphicsItem* option, QWidget*) {
    const double s = *scale;
    const QRectF exposed = option->exposedRect;
    // Edges in list order below all nodes, then the nodes in list order.
    for (const EdgeItem* e : *edges) {
        if (e->boundingRect().intersects(exposed)) e->paint_edge(p, s);
    }
    const QTransform to_device = p->worldTransform();
    p->resetTransform();
    p->setRenderHint(QPainter::Antialiasing, false);
    for (const NodeItem* n : *nodes) {
        if (n->world_rect().intersects(exposed)) n->paint_shapes(p, to_device, s);
    }
    p->setTransform(to_device);
}

}  // namespace ui
