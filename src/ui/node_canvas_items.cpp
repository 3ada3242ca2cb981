/*
 * Paints a graph's nodes and edges in a Qt graphics scene in two ways: close up, a NodeItem and an
 * EdgeItem each paint themselves, while OverviewItem paints a whole list of both in one pass with
 * cheaper pixel shapes. Both ways share the routines for ports, badges and edges. Node items share
 * a PaintCache with text layouts, port stamps, a frame counter and a count of image bytes. Each
 * node also keeps its last painted image until its look, size or transform changes. Coordinates
 * are world units, and sizes divided by the scale stay constant on screen.
 */
#include "ui/node_canvas_items.h"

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
#include <list>
#include <cmath>
#include <memory>
#include <unordered_map>

namespace ui {

namespace {

constexpr double TEXT_BOX = 4000.0;  // half-size of the boxes texts are aligned in
constexpr double TITLE_GAP = 2.0;  // world units between a worker's role line and title, and under the title

// Tk's default arrowhead, in screen pixels.
constexpr double ARROW_TIP_TO_NECK = 8.0;
constexpr double ARROW_TIP_TO_BACK = 10.0;
// The head reaches this far to each side of the line, before half the thin line's width is added
// in paint_edge.
constexpr double ARROW_HALF_WIDTH = 3.0;

const QColor& panel_fill() {
    static const QColor c("#222");
    return c;
}
const QColor& panel_outline() {
    static const QColor c("#555");
    return c;
}
const QColor& oval_fill() {
    static const QColor c("#005599");
    return c;
}
const QColor& source_port() {
    static const QColor c("#00CCFF");
    return c;
}
const QColor& port_outline() {
    static const QColor c("#00FF00");
    return c;
}
const QColor& out_color() {
    static const QColor c("#888");
    return c;
}

QPen outline_pen(const QColor& color, double width_px) {
    QPen pen(color);
    pen.setCosmetic(true);  // line widths are screen pixels at every zoom
    pen.setWidthF(width_px);
    pen.setJoinStyle(Qt::MiterJoin);
    return pen;
}

// Point size = whole part of factor × scale, expressed in world units so that the
// scaled painter shows it at that size. Below one point the text keeps one point.
QFont text_font(const char* family, double factor, bool bold, double scale) {
    QFont font(QString::fromLatin1(family));
    font.setStyleHint(std::string_view(family) == "Courier" ? QFont::TypeWriter : QFont::SansSerif);
    font.setBold(bold);
    // Dividing by the scale cancels the painter's scaling: factor 11 at scale 0.5 gives 5 points,
    // stored as 5 / 0.5 = 10 and shown as 5. Factor 6 at scale 0.1 gives 0, is raised to 1 and
    // stored as 10.
    font.setPointSizeF(std::max(1, text_size(factor, scale)) / scale);
    return font;
}

// Read from the palette at each call instead of being kept in a static like the fixed colours
// above.
QColor default_text_color() {
    return QApplication::palette().color(QPalette::WindowText);
}

// Text layouts, kept per text, font and wrap width: every node repeats its
// role line, icons and badges, and shaping emoji loads their bitmaps, so a
// layout made once serves every node and every later repaint at that size.
// Laid out and placed exactly as QPainter::drawText does for a rectangle.
struct TextBlock {
    QTextLayout layout;
    qreal width = 0.0;
    qreal height = 0.0;
};

// A returned pointer is good only until the next get, because a miss on a full map deletes every
// block. Callers therefore finish with one block, or copy its sizes, before they ask for another.
class TextCache {
  public:
    const TextBlock* get(const QPainter* p, const QString& text, qreal wrap) {
        return get(p->font(), p->device() ? p->device()->logicalDpiY() : 0, text, wrap);
    }
    // The layout does not depend on the device: dpi only keeps entries apart.
    const TextBlock* get(const QFont& font, int dpi, const QString& text, qreal wrap) {
        // The separators keep neighbouring fields from running together, and the text goes last so
        // that its content cannot be taken for another field. Seventeen digits tell any two wrap
        // widths apart.
        QString key = font.key();
        key += QChar(0x1F);
        key += QString::number(dpi);
        key += QChar(0x1F);
        key += QString::number(wrap, 'g', 17);
        key += QChar(0x1F);
        key += text;
        auto it = blocks.find(key);
        if (it != blocks.end()) return it->second.get();
        // A frame at a new size makes new entries; the oldest sizes go first.
        if (blocks.size() >= LIMIT) blocks.clear();
        auto block = std::make_unique<TextBlock>();
        QTextLayout& layout = block->layout;
        layout.setText(text);
        layout.setFont(font);
        layout.setCacheEnabled(true);
        QTextOption option;
        option.setTextDirection(QGuiApplication::layoutDirection());
        option.setAlignment(Qt::AlignLeft);
        layout.setTextOption(option);
        // A wrap of zero means no wrapping: the line is made so wide that width alone does not
        // break it.
        const qreal line_width = wrap > 0.0 ? wrap : qreal(0x01000000);
        const QFontMetricsF metrics(font);
        const qreal leading = metrics.leading();
        qreal height = -leading;
        qreal width = 0.0;
        layout.beginLayout();
        for (;;) {
            QTextLine line = layout.createLine();
            if (!line.isValid()) break;
            line.setLineWidth(line_width);
            height += leading;
            height = std::ceil(height);  // lines on whole units, as drawText places them
            line.setPosition(QPointF(0.0, height));
            height += line.ascent() + line.descent();  // unrounded, unlike QTextLine::height()
            width = std::max(width, line.naturalTextWidth());
        }
        layout.endLayout();
        block->width = width;
        block->height = height;
        return blocks.emplace(std::move(key), std::move(block)).first->second.get();
    }

  private:
    static constexpr size_t LIMIT = 4096;
    std::unordered_map<QString, std::unique_ptr<TextBlock>> blocks;
};

// Texts drawText would rewrite first (tabs, returns, length variants) keep its own path.
bool plain_text(const QString& text) {
    if (text.isEmpty()) return false;
    for (QChar c : text) {
        if (c == u'\r' || c == u'\n' || c == u'\t' || c == QChar(0x9C)) return false;
    }
    return true;
}

// max_bottom: lines reaching below it (relative to r's top) are left out.
void draw_text(TextCache& cache, QPainter* p, const QRectF& r, int flags, const QString& text,
               qreal max_bottom = -1.0) {
    const bool wrap = flags & Qt::TextWordWrap;
    if (!plain_text(text)) {
        p->drawText(r, flags, text);
        return;
    }
    const TextBlock* block = cache.get(p, text, wrap ? std::max<qreal>(0, r.width()) : 0.0);
    qreal yoff = 0.0;
    // A block taller than the rectangle gives a negative offset and sticks out equally above and
    // below.
    if (flags & Qt::AlignVCenter) yoff = (r.height() - block->height) / 2;
    for (int i = 0; i < block->layout.lineCount(); ++i) {
        const QTextLine line = block->layout.lineAt(i);
        // The first line is drawn even when it is too low, so a title never vanishes whole. A
        // negative max_bottom switches the limit off. worker_text_places repeats this test to
        // measure what is drawn, so the two must change together.
        if (max_bottom >= 0.0 && i > 0 && yoff + line.y() + line.ascent() + line.descent() > max_bottom)
            break;
        // Each line is aligned by its own advance, so the lines of a wrapped text are centred one
        // by one. The cached layout itself is left-aligned and can serve every alignment.
        const qreal advance = line.horizontalAdvance();
        qreal xoff = 0.0;
        if (flags & Qt::AlignRight) {
            xoff = r.width() - advance;
        } else if (flags & Qt::AlignHCenter) {
            xoff = (r.width() - advance) / 2;
        }
        line.draw(p, QPointF(r.x() + xoff, r.y() + yoff));
    }
}

void text_centred(TextCache& cache, QPainter* p, double cx, double cy, const QString& text) {
    // The box only gives the alignment something to centre in: its middle is the wanted point, and
    // its size leaves the text free to spread to all sides.
    draw_text(cache, p, QRectF(cx - TEXT_BOX, cy - TEXT_BOX, 2 * TEXT_BOX, 2 * TEXT_BOX), Qt::AlignCenter, text);
}

void text_wrapped_centred(TextCache& cache, QPainter* p, double cx, double cy, double wrap, const QString& text) {
    // Callers subtract 10 / scale from the node's width, which grows as the view zooms out and
    // could bring the wrap width to zero or below.
    wrap = std::max(wrap, 1.0);
    draw_text(cache, p, QRectF(cx - wrap / 2, cy - TEXT_BOX, wrap, 2 * TEXT_BOX),
              Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextWordWrap, text);
}

void text_left_middle(TextCache& cache, QPainter* p, double x, double cy, const QString& text, double wrap = 0.0) {
    if (wrap > 0.0) {
        draw_text(cache, p, QRectF(x, cy - TEXT_BOX, wrap, 2 * TEXT_BOX), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap,
                  text);
    } else {
        draw_text(cache, p, QRectF(x, cy - TEXT_BOX, 2 * TEXT_BOX, 2 * TEXT_BOX), Qt::AlignLeft | Qt::AlignVCenter, text);
    }
}

void text_right_middle(TextCache& cache, QPainter* p, double x, double cy, const QString& text) {
    // The box ends at x, so right alignment puts the text's end there and longer texts grow to the
    // left.
    draw_text(cache, p, QRectF(x - 2 * TEXT_BOX, cy - TEXT_BOX, 2 * TEXT_BOX, 2 * TEXT_BOX), Qt::AlignRight | Qt::AlignVCenter,
              text);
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
    // The ellipse runs from 5 units above the node's top edge to 15 below it, so it must be drawn
    // after the body to cover that edge.
    p->drawEllipse(QRectF(0, -5, NODE_WIDTH, 20));
}

// ---- device-pixel shapes for the overview ------------------------------------------
// Without antialiasing a fill covers the pixels whose centres it contains, a
// 1-pixel cosmetic line the pixels right of and below it.

int px(double v) {
    return static_cast<int>(std::lround(v));
}

void fill_span(QPainter* p, double x0, double y0, double x1, double y1, const QColor& c) {
    // The edges are rounded, not the width, so spans sharing an edge meet without gap or overlap.
    // From 10.4 to 12.6 the fill covers pixels 10 to 12, whose centres lie inside. A span that
    // rounds to nothing is skipped.
    const int l = px(x0), t = px(y0), r = px(x1), b = px(y1);
    if (r > l && b > t) p->fillRect(QRect(l, t, r - l, b - t), c);
}

// A rectangle with a 2-pixel outline centred on its edges.
void box_2px(QPainter* p, double x0, double y0, double x1, double y1, const QColor& fill, const QColor& outline) {
    // The outline colour fills the larger rectangle first and the inner fill then leaves a frame
    // of it. For x from 10 to 50 the outer span is 9 to 51 and the inner 11 to 49. A box too small
    // for an inner span shows as plain outline colour.
    fill_span(p, x0 - 1, y0 - 1, x1 + 1, y1 + 1, outline);
    fill_span(p, x0 + 1, y0 + 1, x1 - 1, y1 - 1, fill);
}

// A rectangle with a 1-pixel outline.
void box_1px(QPainter* p, double x0, double y0, double x1, double y1, const QColor& fill, const QColor& outline) {
    fill_span(p, x0, y0, x1, y1, fill);
    // Floor puts each line on the pixel that contains the edge, and the + 1 includes the far
    // line's own pixel: from 10.2 to 20.7 the lines lie in columns 10 and 20, 11 pixels apart end
    // to end. Even a tiny box keeps one pixel.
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
        auto style = std::find_if(sizes.styles.begin(), sizes.styles.end(),
                                  [&](const Style& st) { return st.fill == fill_rgb && st.outline == outline_rgb; });
        if (style == sizes.styles.end()) {
            sizes.styles.push_back({fill_rgb, outline_rgb, {}});
            // push_back may move the vector's elements, so the iterator is taken anew.
            style = std::prev(sizes.styles.end());
        }
        const double fx = std::floor(cx);
        const double fy = std::floor(cy);
        // At cx = 12.3 the fraction 0.3 gives step 2, drawn as 2.5 / 8 = 0.3125, so a stamp is at
        // most a sixteenth of a pixel off. The clamp catches a tiny negative cx, where the
        // subtraction can round up to a full 1.0 and give step 8.
        const int qx = std::clamp(static_cast<int>((cx - fx) * STEPS), 0, STEPS - 1);
        const int qy = std::clamp(static_cast<int>((cy - fy) * STEPS), 0, STEPS - 1);
        QImage& stamp = style->stamps[qy * STEPS + qx];
        // Stamps are painted on first use, so a style holds pixels only for the positions that
        // have come up.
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
    // The stamps of one radius, with a style per pair of fill and outline colours.
    struct Sizes {
        double radius;
        std::vector<Style> styles;
    };

    // Keeps the most recently used radius in front and drops the last one when a fifth arrives.
    // The radius is compared exactly, which works because an unchanged scale gives the same
    // product again. The reference is good until the next call, which may reorder the list.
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

    // The distance from the stamp's corner to the pixel holding the port's centre. The extra 2
    // make room for the shift within that pixel and for the outline. render and draw must use the
    // same value, or the ports would be displaced.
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

// Items hold a plain pointer to this and still use it in their destructor, so it must outlive
// every NodeItem made with it. image_bytes is the sum of the items' buffer capacities and must
// follow each change of a buffer.
struct PaintCache {
    static constexpr size_t IMAGE_BUDGET = 64u << 20;  // bytes
    TextCache text;
    PortStamps stamps;
    std::uint64_t frame = 1;
    size_t image_bytes = 0;
};

std::shared_ptr<PaintCache> make_paint_cache() {
    return std::make_shared<PaintCache>();
}

// An item counts as painted in this frame only if its paint runs after this call, which is what
// trim_images relies on.
void next_frame(PaintCache* cache) {
    ++cache->frame;
}

// Over the budget, every listed item not painted in the current frame loses its image and paints
// it anew when next shown. Images of the current frame stay even if they alone exceed the budget,
// since dropping them would force a repaint each frame.
void trim_images(PaintCache* cache, const std::vector<NodeItem*>& items) {
    if (cache->image_bytes <= PaintCache::IMAGE_BUDGET) return;
    for (NodeItem* item : items) {
        if (item->last_painted() != cache->frame) item->drop_image();
    }
}

// Rounds the scale down to a power of two: 0.7 gives 0.5 and 1.5 gives 1. Margins based on it
// change only when the zoom crosses such a power, not at every step. Zero, negative, infinite and
// NaN scales give 1.
double scale_band(double scale) {
    if (!(scale > 0.0) || !std::isfinite(scale)) return 1.0;
    return std::exp2(std::floor(std::log2(scale)));
}

// ---- NodeItem ---------------------------------------------------------------------

NodeItem::NodeItem(const double* scale, PaintCache* cache) : scale(scale), cache(cache) {
    rescale();
}

// Returns whether anything changed. The look is built anew from the record, so a badge put in by
// set_badge is replaced here, but it survives a call that finds nothing new.
bool NodeItem::set_node(const core::NodeRecord& node, bool is_selected) {
    // Compared before the record is overwritten. A record without an id means no node was set yet,
    // so the first call also places the item, even at the default position.
    bool moved = node.x() != record.x() || node.y() != record.y() || !record.has_id();
    if (!moved && is_selected == selected && node == record) return false;
    record = node;
    selected = is_selected;
    const std::string type = record.type();
    // Every type other than data source and review is shown as a worker.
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
    // Qt has to hear of the change while boundingRect still returns the old rectangle, or its
    // index of the scene goes stale.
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

void NodeItem::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    // Marks the item as in use for trim_images, also when the stored image is merely copied.
    painted_frame = cache->frame;
    const QTransform t = painter->worldTransform();
    // The image is stored for one scale and offset only; under rotation or shear the node is
    // painted directly.
    if (t.type() > QTransform::TxScale) {
        paint_content(painter);
        return;
    }
    // As the toolkit's device cache does: painted at the transform less its
    // whole pixels, then copied to the whole-pixel corner.
    const QRect area = t.mapRect(boundingRect()).toAlignedRect();
    // Only the part of the offset below a whole pixel stays. If the item's left edge maps to
    // 95.25, the area starts at 95 and the local transform keeps the 0.25. Scrolling by 10 whole
    // pixels gives the same local transform, so the image is reused.
    const QTransform local = t * QTransform::fromTranslate(-area.x(), -area.y());
    const bool same = image_valid && image.size() == area.size() && local == image_transform;
    if (!same) {
        const size_t bytes = size_t(area.width()) * size_t(area.height()) * 4;
        // The buffer grows with a quarter to spare, so slightly larger sizes fit without a new
        // allocation: 100 by 50 pixels need 20,000 bytes and get 25,000. Smaller images reuse it
        // as it is.
        if (storage.size() < bytes) {
            drop_image();
            storage.resize(bytes + bytes / 4);
            cache->image_bytes += storage.capacity();
        }
        // This image does not own its pixels but points into storage, so storage must not be
        // resized or freed while the image is in use.
        image = QImage(storage.data(), area.width(), area.height(), area.width() * 4,
                       QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter p(&image);
        p.setRenderHints(painter->renderHints(), true);
        p.setWorldTransform(local);
        paint_content(&p);
        p.end();
        image_transform = local;
        image_valid = true;
    }
    // The image is already in device pixels, so it is copied without a transform; the painter's
    // own is put back afterwards.
    painter->setWorldTransform(QTransform());
    painter->drawImage(area.topLeft(), image);
    painter->setWorldTransform(t);
}

NodeItem::~NodeItem() {
    cache->image_bytes -= storage.capacity();
}

void NodeItem::drop_image() {
    cache->image_bytes -= storage.capacity();
    // The image goes before its buffer is freed, because it points into it. The capacity is taken
    // off the count first, while it is still known.
    image = QImage();
    storage.clear();
    storage.shrink_to_fit();
    image_valid = false;
}

// Needed after every change of look: update() alone would only copy the old image again.
void NodeItem::invalidate() {
    image_valid = false;
    update();
}

void NodeItem::paint_content(QPainter* painter) const {
    const double s = *scale;
    // Set here rather than by the caller, so that direct painting and painting into the image look
    // alike.
    painter->setRenderHint(QPainter::Antialiasing, icons_visible(s));
    switch (kind) {
        case Kind::DataSource:
            paint_data_source(painter, s);
            break;
        case Kind::Review:
            paint_review(painter, s);
            break;
        case Kind::Worker:
            paint_worker(painter, s);
            break;
    }
    // Ports come last because they straddle the node's edges and must cover the outline.
    paint_ports(painter);
}

void NodeItem::paint_data_source(QPainter* p, double s) const {
    p->setPen(outline_pen(outline, 2.0));
    p->setBrush(fill);
    p->drawRect(QRectF(0, 0, NODE_WIDTH, NODE_HEIGHT));
    cylinder_top(p, outline);
    if (!titles_visible(s)) return;
    p->setPen(source_port());
    p->setFont(text_font("Courier", 9, true, s));
    text_centred(cache->text, p, NODE_WIDTH / 2, NODE_HEIGHT / 2, QString::fromUtf8("\U0001F4BE DATA SOURCE"));
    p->setPen(Qt::white);
    p->setFont(text_font("Arial", 11, true, s));
    // 15 / s places the title 15 screen pixels under the middle at every zoom, and 10 / s leaves 5
    // pixels free on either side.
    text_wrapped_centred(cache->text, p, NODE_WIDTH / 2, NODE_HEIGHT / 2 + 15 / s, NODE_WIDTH - 10 / s, look.title);
}

void NodeItem::paint_review(QPainter* p, double s) const {
    p->setPen(outline_pen(outline, 2.0));
    p->setBrush(fill);
    p->drawRect(QRectF(0, 0, NODE_WIDTH, NODE_HEIGHT));
    if (icons_visible(s)) {
        p->setPen(Qt::white);
        p->setFont(text_font("Arial", 24, false, s));
        text_centred(cache->text, p, NODE_WIDTH / 2, NODE_HEIGHT / 3, look.icon);
    }
    if (titles_visible(s)) {
        p->setPen(Qt::white);
        p->setFont(text_font("Arial", 11, true, s));
        text_wrapped_centred(cache->text, p, NODE_WIDTH / 2, 0.7 * NODE_HEIGHT, NODE_WIDTH - 10 / s, look.title);
    }
}

// Measures the texts in item coordinates; places stay empty for hidden texts and for other kinds.
// The fonts and wrap width must match those in paint_worker, which takes the OUT and title
// positions from here. With the same dpi both use the same cached layouts.
WorkerTextPlaces NodeItem::worker_text_places(int dpi) const {
    WorkerTextPlaces places;
    if (kind != Kind::Worker) return places;
    const double s = *scale;
    const double cw = CARD_FRACTION * NODE_WIDTH;
    TextCache& text = cache->text;
    if (icons_visible(s)) {
        const TextBlock* doc =
            text.get(text_font("Arial", 20, false, s), dpi, QString::fromUtf8(core::DATA_SOURCE_ICON), 0);
        places.document =
            QRectF(cw + 25 - doc->width / 2, NODE_HEIGHT / 2 - doc->height / 2, doc->width, doc->height);
        const TextBlock* out = text.get(text_font("Arial", 6, false, s), dpi, QStringLiteral("OUT"), 0);
        // 15 screen pixels under the panel's middle, but never onto the glyph.
        const double cy = std::max(NODE_HEIGHT / 2 + 15 / s, places.document.bottom() + out->height / 2);
        // With a glyph 30 high and OUT 8 high, scale 1 gives the larger of 15 and 15 + 4, so OUT
        // is centred 19 under the middle. At scale 0.5 the 15 pixels are 30 units and win.
        places.out = QRectF(cw + 25 - out->width / 2, cy - out->height / 2, out->width, out->height);
    }
    if (titles_visible(s)) {
        const TextBlock* role = text.get(text_font("Courier", 9, true, s), dpi, look.role, 0);
        places.role = QRectF(15, 65 - role->height / 2, role->width, role->height);
        // A title of several lines grows downwards from under the role line,
        // and lines that would leave the card are not drawn.
        const TextBlock* title = text.get(text_font("Arial", 11, true, s), dpi, look.title, cw - 25);
        // A short title is centred on 85, a tall one is held below the role line. With a role 14
        // high, ending at 72, a title 16 high starts at 77, while one 32 high would start at 69
        // and is moved to 74.
        const double top = std::max(85 - title->height / 2, places.role.bottom() + TITLE_GAP);
        double bottom = top;
        // Stops at the line where draw_text stops, so the rectangle covers just the lines that are
        // drawn.
        for (int i = 0; i < title->layout.lineCount(); ++i) {
            const QTextLine line = title->layout.lineAt(i);
            const double line_bottom = top + line.y() + line.ascent() + line.descent();
            if (i > 0 && line_bottom > NODE_HEIGHT - TITLE_GAP) break;
            bottom = line_bottom;
        }
        places.title = QRectF(15, top, title->width, bottom - top);
    }
    return places;
}

void NodeItem::paint_worker(QPainter* p, double s) const {
    const double cw = CARD_FRACTION * NODE_WIDTH;
    p->setPen(outline_pen(outline, 2.0));
    p->setBrush(fill);
    p->drawRect(QRectF(0, 0, cw, NODE_HEIGHT));
    p->setPen(outline_pen(panel_outline(), 1.0));
    p->setBrush(panel_fill());
    p->drawRect(QRectF(cw, 0, NODE_WIDTH - cw, NODE_HEIGHT));
    const WorkerTextPlaces places = worker_text_places(p->device() ? p->device()->logicalDpiY() : 0);
    if (icons_visible(s)) {
        p->setPen(default_text_color());
        p->setFont(text_font("Arial", 24, false, s));
        text_centred(cache->text, p, 25, 30, look.icon);
        p->setFont(text_font("Arial", 20, false, s));
        text_centred(cache->text, p, cw + 25, NODE_HEIGHT / 2, QString::fromUtf8(core::DATA_SOURCE_ICON));
        p->setPen(out_color());
        p->setFont(text_font("Arial", 6, false, s));
        text_centred(cache->text, p, cw + 25, places.out.center().y(), QStringLiteral("OUT"));
    }
    if (titles_visible(s)) {
        p->setPen(role_color);
        p->setFont(text_font("Courier", 9, true, s));
        text_left_middle(cache->text, p, 15, 65, look.role);
        p->setPen(Qt::white);
        p->setFont(text_font("Arial", 11, true, s));
        const double top = places.title.top();
        // The limit is passed relative to the rectangle's top, and the width has to equal the wrap
        // width measured in worker_text_places, or the lines would break elsewhere.
        draw_text(cache->text, p, QRectF(15, top, cw - 25, NODE_HEIGHT - top),
                  Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, look.title, NODE_HEIGHT - TITLE_GAP - top);
    }
    paint_badge(p, s);
}

// Has no zoom test of its own, so the badge stays at every scale. It needs a painter in the item's
// coordinates, which paint_shapes sets up before calling it.
void NodeItem::paint_badge(QPainter* p, double s) const {
    if (look.badge.isEmpty()) return;
    p->setPen(badge_color);
    p->setFont(text_font("Arial", look.badge_size, true, s));
    text_right_middle(cache->text, p, CARD_FRACTION * NODE_WIDTH - 5, 12, look.badge);
}

// The one list of ports per kind, used by both paint_ports and paint_shapes, so close-up and
// overview agree. A data source has just the right-hand port, a review left and right, a worker
// two more on its top and bottom edges.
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

// Expects a painter without transform and without antialiasing, since the shapes are computed in
// device pixels; to_device is the transform it had before. Icons and titles are left out.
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
            // Drawn in item units, so the item's position and then the view's transform are set
            // for it. The reset afterwards matters because the ports and the next node use device
            // pixels again.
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
                paint_badge(p, s);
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
    // A band of 0 means no edge was set yet, which makes the first call compute the bounds even if
    // both ends equal their defaults.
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
    // Compared with the old look, so this has to come before the look is replaced.
    if (edge_look.color != look.color) color = QColor(edge_look.color);
    look = edge_look;
    update();
    return true;
}

void EdgeItem::rescale() {
    // Before the first set_edge there are no bounds to adapt, and within one band they stay valid.
    if (band == 0.0 || scale_band(*scale) == band) return;
    band = scale_band(*scale);
    refresh_bounds();
}

void EdgeItem::refresh_bounds() {
    prepareGeometryChange();
    // The wide line is 3 world units; the arrowhead is sized in screen pixels.
    const double margin = 2.0 + (ARROW_TIP_TO_BACK + ARROW_HALF_WIDTH + 2.0) / band;
    // min and max keep the rectangle upright whichever way the edge runs. The margin also gives a
    // level or vertical edge a real area, without which intersects() would be false and the
    // overview would skip it. At band 0.5 it is 2 + 15 / 0.5 = 32 units.
    bounds = QRectF(QPointF(std::min(from.x, to.x), std::min(from.y, to.y)),
                    QPointF(std::max(from.x, to.x), std::max(from.y, to.y)))
                 .adjusted(-margin, -margin, margin, margin);
}

void EdgeItem::paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) {
    paint_edge(p, *scale);
}

// Works in world units and is called by OverviewItem too, so it takes the scale as an argument and
// sets up pen, brush and antialiasing itself.
void EdgeItem::paint_edge(QPainter* p, double s) const {
    // Thin zoomed-out lines gain nothing from antialiasing but cost most of a frame.
    p->setRenderHint(QPainter::Antialiasing, s >= 0.5);
    const Point end = tip();
    const double length = std::hypot(end.x - from.x, end.y - from.y);
    // Edges of no length get a zero direction instead of a division by zero; they end up without
    // an arrowhead.
    const double ux = length > 0.0 ? (end.x - from.x) / length : 0.0;
    const double uy = length > 0.0 ? (end.y - from.y) / length : 0.0;
    // The lines stop at the arrowhead's neck, so that the head keeps its point.
    const double neck = std::min(ARROW_TIP_TO_NECK / s, length);
    // The neck is at most the length, so the line never runs backwards. At scale 0.5 it is 16
    // units, and an edge 10 units long is left with its head only.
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
        // Both patterns give the same dashes in world units. At scale 0.25 the thin pen is 1 pixel
        // or 4 units wide, and 8 × 0.25 / 1 = 2 pen widths are again 8 units.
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
    // The points run tip, one back corner, neck, other back corner; (-uy, ux) is the direction
    // across the line. For an edge going right to (100, 0) at scale 1 they are (100, 0), (90,
    // 3.5), (92, 0) and (90, -3.5).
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
    // Qt keeps the painted result and copies it on later repaints. Changes to the nodes or edges
    // therefore show only after refresh() asks for an update. Both lists are held by pointer and
    // must outlive the item.
    setCacheMode(QGraphicsItem::DeviceCoordinateCache);
    setZValue(0.5);  // above the edges, below any node item
}

// Call it after the lists or their items changed. A null rectangle, or a change of the total
// bounds, redraws everything; otherwise only the given area is painted again.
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
    // Kept to map each node's corner to pixels and to restore the painter at the end. The edges
    // above still needed it in force.
    const QTransform to_device = p->worldTransform();
    p->resetTransform();
    // paint_edge may have left antialiasing on, which would blur the pixel shapes.
    p->setRenderHint(QPainter::Antialiasing, false);
    for (const NodeItem* n : *nodes) {
        if (n->world_rect().intersects(exposed)) n->paint_shapes(p, to_device, s);
    }
    p->setTransform(to_device);
}

}  // namespace ui
