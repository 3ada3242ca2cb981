#include "ui/network/network_graph_picture.h"

#include "ui/kit/paint_crew.h"
#include "ui/kit/theme.h"
#include "ui/network/network_node_painter.h"

#include <QColor>
#include <QGraphicsView>
#include <QPen>
#include <QScreen>
#include <QVector>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

namespace ui {

namespace palette = network_view_colours;

namespace {

// Nodes and edges from which a whole picture is drawn by the drawing threads.
constexpr size_t SHARED_PICTURE_ITEMS = 1000;
// How far past a band a node that can touch it may begin (more than the glyphs
// of a label reach past their box).
constexpr double NODE_REACH = 8;
// Edges a chunk of a whole picture's edges holds, about.
constexpr size_t EDGES_PER_CHUNK = 128;

// An image over the pixels of another, like it: each painter has its own
// image (an image takes one painter at a time).
QImage image_over(uchar* pixels, const QImage& like) {
    QImage image(pixels, like.width(), like.height(), like.bytesPerLine(), like.format());
    image.setDevicePixelRatio(like.devicePixelRatio());
    return image;
}

}  // namespace

QImage GraphPicture::Room::image(const QSize& size, qreal ratio, size_t at_least, QImage::Format format) {
    // A line of whole words: four pixels of one byte, or one of four.
    const int words = format == QImage::Format_Alpha8 ? (size.width() + 3) / 4 : size.width();
    const size_t need = static_cast<size_t>(words) * static_cast<size_t>(size.height());
    if (need > count) {
        count = std::max(need, at_least);
        pixels = std::make_unique_for_overwrite<quint32[]>(count);
    }
    QImage made(reinterpret_cast<uchar*>(pixels.get()), size.width(), size.height(), words * 4, format);
    made.setDevicePixelRatio(ratio);
    return made;
}

void GraphPicture::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const QSize size = view.viewport()->size();
    if (size.isEmpty()) return;
    const QPointF pan = items.root ? items.root->pos() : QPointF();
    const QPoint whole(static_cast<int>(std::floor(pan.x())), static_cast<int>(std::floor(pan.y())));
    const QPointF part = pan - QPointF(whole);
    // The canvas in the image's frame: graph coordinates moved by the pan's fraction.
    const QRect want(-whole, size);
    const bool same = !kept.isNull() && kept_version == items.version && kept_ratio == ratio &&
                      kept_part == part && kept_rect.size() == size && kept_hints == painter->renderHints();
    if (!same) {
        kept_rect = want;
        kept_version = items.version;
        kept_ratio = ratio;
        kept_part = part;
        kept_hints = painter->renderHints();
        if (kept.size() != size * ratio || kept.devicePixelRatio() != ratio) {
            kept = kept_room.image(size * ratio, ratio, room_for_screen());
        } else if (spare.size() != kept.size() || spare.devicePixelRatio() != ratio) {
            // Made ahead of the first pan once the size holds.
            spare = spare_room.image(kept.size(), ratio, room_for_screen());
            spare.fill(Qt::transparent);
        }
        draw_into(kept_rect, QRegion(kept_rect), true);
    } else if (want != kept_rect) {
        if (std::floor(ratio) != ratio || !want.intersects(kept_rect)) {
            kept_rect = want;
            draw_into(kept_rect, QRegion(kept_rect), true);
        } else {
            if (spare.size() != kept.size() || spare.devicePixelRatio() != ratio)
                spare = spare_room.image(kept.size(), ratio, room_for_screen());
            {
                QPainter copy(&spare);
                copy.setCompositionMode(QPainter::CompositionMode_Source);
                copy.drawImage(QPointF(kept_rect.topLeft() - want.topLeft()), kept);
            }
            std::swap(kept, spare);
            std::swap(kept_room, spare_room);
            const QRegion uncovered = QRegion(want) - QRegion(kept_rect);
            kept_rect = want;
            draw_into(kept_rect, uncovered, false);
        }
    }
    painter->save();
    painter->setCompositionMode(QPainter::CompositionMode_Source);
    painter->drawImage(QPointF(kept_rect.topLeft() + whole), kept);
    painter->restore();
}

size_t GraphPicture::room_for_screen() const {
    const QScreen* screen = view.screen();
    if (!screen) return 0;
    const QSize pixels = screen->size() * screen->devicePixelRatio();
    return static_cast<size_t>(pixels.width()) * static_cast<size_t>(pixels.height());
}

void GraphPicture::draw_part(QImage& target, const QRect& rect, const QRect& part, Layer layer,
                             NodePainter& nodes, const std::vector<size_t>* among) {
    QPainter painter(&target);
    painter.setRenderHints(kept_hints);
    painter.translate(-QPointF(rect.topLeft()));
    painter.setClipRect(part);
    if (layer == Layer::ground_and_edges) painter.fillRect(part, QColor(palette::GROUND));
    if (layer == Layer::labels) {
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(part, Qt::transparent);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
    painter.translate(kept_part);
    const QRectF exposed = QRectF(part).translated(-kept_part);
    switch (layer) {
        case Layer::ground_and_edges:
            items.edges.paint(&painter, exposed);
            break;
        case Layer::nodes:
            if (items.labels_scaled && has_label_layer()) {
                nodes.paint(&painter, items, exposed, kept_ratio, NodePainter::Drawn::circles, among);
                draw_scaled_labels(painter);
            } else {
                nodes.paint(&painter, items, exposed, kept_ratio, NodePainter::Drawn::circles_and_labels,
                            among);
            }
            break;
        case Layer::labels:
            nodes.paint(&painter, items, exposed, kept_ratio, NodePainter::Drawn::labels, among);
            break;
    }
}

void GraphPicture::draw_scaled_labels(QPainter& painter) {
    // The layer's pixels lie in graph coordinates at its zoom from the top left
    // of its frame; graph coordinates scale with the zoom.
    const QImage layer = image_over(label_pixels, label_layer);
    const double scale = items.zoom / label_zoom;
    painter.save();
    // Pixels taken as they are, not blended with their neighbours: a frame of
    // a burst shows labels in passing, and blending costs more than a millisecond.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.scale(scale, scale);
    painter.drawImage(QPointF(label_rect.topLeft()) - label_part, layer);
    painter.restore();
}

bool GraphPicture::has_label_layer() const {
    return label_made && label_drawing == items.drawing;
}

bool GraphPicture::label_layer_due() const {
    return !kept.isNull() && worth_sharing() && !(has_label_layer() && label_zoom == items.zoom);
}

void GraphPicture::draw_label_layer() {
    if (kept.isNull()) return;
    // A layer under way goes on while what it draws is unchanged (every change
    // of the drawing or the zoom counts the items' version); else it starts anew.
    if (label_bands_drawn == 0 || label_version != items.version) {
        if (label_layer.size() != kept.size() || label_layer.devicePixelRatio() != kept_ratio) {
            label_layer = label_room.image(kept.size(), kept_ratio, room_for_screen());
        }
        label_pixels = label_layer.bits();
        label_rect = kept_rect;
        label_part = kept_part;
        label_zoom = items.zoom;
        label_drawing = items.drawing;
        label_version = items.version;
        label_made = false;
        label_bands_drawn = 0;
    }
    const std::vector<QRect> bands = bands_of(label_rect);
    const size_t from = label_bands_drawn;
    const size_t count = std::min(LABEL_BANDS_PER_TURN, bands.size() - from);
    crew_of_view->draw(count, [&](size_t b, NodePainter& nodes) {
        QImage image = image_over(label_pixels, label_layer);
        draw_part(image, label_rect, bands[from + b], Layer::labels, nodes);
    });
    label_bands_drawn += count;
    label_made = label_bands_drawn == bands.size();
}

std::vector<QRect> GraphPicture::bands_of(const QRect& rect) {
    const int count = std::max(1, std::min(BANDS, rect.height()));
    std::vector<QRect> bands;
    for (int b = 0; b < count; ++b) {
        const int from = rect.height() * b / count, to = rect.height() * (b + 1) / count;
        bands.emplace_back(rect.left(), rect.top() + from, rect.width(), to - from);
    }
    return bands;
}

void GraphPicture::draw_into(const QRect& rect, const QRegion& region, bool whole) {
    PaintCrewOf<NodePainter>& crew = *crew_of_view;
    // Antialiased edges blend where they meet: those take one drawing.
    if (whole && crew.threads() > 0 && worth_sharing() && rect.height() >= BANDS &&
        std::floor(kept_ratio) == kept_ratio && !(kept_hints & QPainter::Antialiasing)) {
        draw_in_bands(rect);
        return;
    }
    for (const QRect& part : region) {
        draw_part(kept, rect, part, Layer::ground_and_edges, crew.here());
        draw_part(kept, rect, part, Layer::nodes, crew.here());
    }
}

bool GraphPicture::worth_sharing() const {
    size_t count = items.nodes.size();
    for (const QVector<QLineF>& lines : items.edges.lines) count += static_cast<size_t>(lines.size());
    return count >= SHARED_PICTURE_ITEMS;
}

// Coverage layers for the edges of whole pictures: where an edge was drawn,
// the pixel is not 0. Layer 0 is the window thread's; a drawing thread takes
// another for as long as it draws edges into it (`busy`), so a thread still
// drawing into one for a picture already done keeps it from the next.
struct GraphPicture::EdgeLayers {
    static constexpr size_t COUNT = 3;
    explicit EdgeLayers(size_t words) : words(words) {
        for (auto& layer : pixels) layer = std::make_unique_for_overwrite<quint32[]>(words);
    }
    const size_t words;  // each layer's room
    std::array<std::unique_ptr<quint32[]>, COUNT> pixels;
    std::array<std::atomic<bool>, COUNT> busy{};
    // Layer 0's first bytes known to be 0 (the window thread's: it clears the
    // lines of its layer as it takes the edges from them).
    size_t zero_bytes = 0;
};

// One whole picture's edges, cut into chunks in the order of the first band
// each edge can reach, and its bands. Any thread takes a chunk no one has
// taken and draws it into its layer; the window thread also draws again, into
// its own layer, a chunk taken but not done that the next band needs (an
// edge drawn twice changes no coverage), and draws every band itself once
// every chunk that can reach it is done: a drawing thread kept off its
// processor never holds the picture up.
//
// A band reads a drawing thread's layer only while no chunk that can reach
// the band is being drawn into it: a thread says which chunk it draws
// (`drawing`) before it can start on it. Every chunk that can reach a band is
// taken before the band is drawn, so what a thread takes later lies below the
// band; while a thread is still on one that can reach it, the band leaves its
// layer out and the window thread draws that layer's chunks that reach the
// band again into its own, from the band down.
struct GraphPicture::EdgeFrame {
    // `drawing`: drawing no chunk, or taking one.
    static constexpr size_t NONE = std::numeric_limits<size_t>::max(), TAKING = NONE - 1;
    static constexpr std::uint8_t NO_LAYER = 0xff;
    // The window thread's own marks of a chunk: drawn again in part (until it was done), or whole.
    enum class Again : std::uint8_t { no, part, whole };

    std::shared_ptr<EdgeLayers> layers;
    QSize size;
    qsizetype line = 0;  // bytes per pixel line
    qreal ratio = 1;
    QRect rect;
    QPointF part;
    QPainter::RenderHints hints;
    // The edges by first band, in runs of one width (widths[i] + 1 the pen).
    std::vector<QLineF> lines;
    std::vector<std::uint8_t> widths;
    std::vector<size_t> chunk_begin;  // one more than there are chunks
    // Set by the thread that took the chunk once it has drawn it whole.
    std::unique_ptr<std::atomic<bool>[]> chunk_done;
    std::unique_ptr<std::atomic<std::uint8_t>[]> chunk_layer;      // the layer of the thread that took it
    std::vector<Again> again;                                      // the window thread's
    std::atomic<size_t> next_chunk{0};                             // chunks before it are taken
    std::array<std::atomic<size_t>, EdgeLayers::COUNT> drawing{};  // NONE, TAKING or a chunk
    std::array<std::atomic<bool>, EdgeLayers::COUNT> live{};       // cleared for this picture
    std::atomic<size_t> next_layer{1};
    std::vector<QRect> bands;
    std::vector<size_t> needed;                   // per band: how many chunks first reach it or a band above
    std::vector<std::vector<size_t>> band_nodes;  // per band: the drawn nodes that can touch it
    size_t done_prefix = 0;                       // the window thread's: chunks before it are all done

    size_t chunks() const { return chunk_begin.size() - 1; }
    uchar* layer(size_t k) const { return reinterpret_cast<uchar*>(layers->pixels[k].get()); }

    bool settled(size_t chunk) const {
        return again[chunk] != Again::no || chunk_done[chunk].load(std::memory_order_acquire);
    }
    // Whether every chunk that can reach the band is done or drawn again (the window thread's).
    bool ready(size_t band) {
        while (done_prefix < needed[band] && settled(done_prefix)) ++done_prefix;
        return done_prefix >= needed[band];
    }
    // A chunk for layer k's thread, which from then on says it draws it.
    std::optional<size_t> take_chunk(size_t k) {
        if (next_chunk.load() >= chunks()) return std::nullopt;
        drawing[k].store(TAKING);
        const size_t chunk = next_chunk.fetch_add(1);
        if (chunk >= chunks()) {
            drawing[k].store(NONE);
            return std::nullopt;
        }
        chunk_layer[chunk].store(static_cast<std::uint8_t>(k), std::memory_order_relaxed);
        drawing[k].store(chunk);
        return chunk;
    }
    // The first chunk the band waits for that is taken and not done.
    std::optional<size_t> late_chunk(size_t band) {
        const size_t taken = std::min(needed[band], next_chunk.load());
        for (size_t c = done_prefix; c < taken; ++c) {
            if (!settled(c)) return c;
        }
        return std::nullopt;
    }
    // Whether band b can read layer k (a drawing thread's): its thread draws no chunk that can reach it.
    bool readable(size_t k, size_t b) const {
        const size_t chunk = drawing[k].load();
        if (chunk == NONE) return true;
        if (chunk == TAKING) return false;
        return chunk >= needed[b] || chunk_done[chunk].load(std::memory_order_acquire);
    }
    size_t bytes() const { return static_cast<size_t>(line) * static_cast<size_t>(size.height()); }
    void clear_layer(size_t k) {
        if (k != 0 || layers->zero_bytes < bytes()) std::memset(layer(k), 0, bytes());
        if (k == 0) layers->zero_bytes = 0;  // until every band has cleared its lines
        live[k].store(true, std::memory_order_release);
    }
    // The window thread's layer, cleared for this picture when first used.
    size_t own_layer() {
        if (!live[0].load(std::memory_order_relaxed)) clear_layer(0);
        return 0;
    }
    // Draws the chunk's edges into layer k, clipped to the picture only (as a
    // single drawing clips them). Drawn again while late, it stops once the
    // chunk is done; returns whether it drew the chunk whole.
    bool draw_chunk(size_t chunk, size_t k, bool late = false) {
        QImage image(layer(k), size.width(), size.height(), line, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        QPainter painter(&image);
        painter.setRenderHints(hints);
        painter.translate(-QPointF(rect.topLeft()));
        painter.setClipRect(rect);
        painter.translate(part);
        const QColor colour(palette::EDGE);
        bool whole = true;
        for (size_t i = chunk_begin[chunk], end = chunk_begin[chunk + 1]; i < end;) {
            if (late && chunk_done[chunk].load(std::memory_order_acquire)) {
                whole = false;
                break;
            }
            size_t run = i + 1;
            while (run < end && widths[run] == widths[i]) ++run;
            painter.setPen(QPen(colour, static_cast<double>(widths[i] + 1)));
            painter.drawLines(lines.data() + i, static_cast<int>(run - i));
            i = run;
        }
        painter.end();
        return whole;
    }
    // A chunk taken by the thread of layer k: drawn, then done, then no longer drawn.
    void draw_taken(size_t chunk, size_t k) {
        draw_chunk(chunk, k);
        chunk_done[chunk].store(true, std::memory_order_release);
        drawing[k].store(NONE);
    }
    // Whether an edge of the chunk can reach a line at or below `top` (the image's frame).
    bool reaches_down_to(size_t chunk, double top) const {
        for (size_t i = chunk_begin[chunk]; i < chunk_begin[chunk + 1]; ++i) {
            // As the edges are placed in bands: half a pixel of box and 3 of pen and rounding.
            if (std::max(lines[i].y1(), lines[i].y2()) + 0.5 + 3 + part.y() >= top) return true;
        }
        return false;
    }
    // For band b, which leaves layer k out: layer k's chunks that can reach the band, not drawn whole
    // by the window thread, drawn into its layer. They are drawn as the picture clips them (a clip of
    // their own would place some of their pixels elsewhere), and the lines above the band, which the
    // bands before it have merged and cleared, cleared again.
    void draw_again_from(size_t b, size_t k) {
        const QRect& band = bands[b];
        bool drew = false;
        for (size_t c = 0; c < needed[b]; ++c) {
            if (again[c] == Again::whole || chunk_layer[c].load(std::memory_order_relaxed) != k) continue;
            if (!reaches_down_to(c, band.top())) continue;
            draw_chunk(c, 0);
            again[c] = Again::whole;
            drew = true;
        }
        const auto rows = static_cast<size_t>((band.top() - rect.top()) * static_cast<int>(ratio));
        if (drew) std::memset(layer(0), 0, rows * static_cast<size_t>(line));
    }
};

void GraphPicture::draw_band(EdgeFrame& frame, size_t b, NodePainter& nodes) {
    // Four pixels a step: where a live layer drew, the edge colour, else the ground.
    using Four = quint32 __attribute__((vector_size(16)));
    const quint32 edge = QColor(palette::EDGE).rgba();
    const quint32 ground = QColor(palette::GROUND).rgba();
    const Four edges = {edge, edge, edge, edge};
    const Four grounds = {ground, ground, ground, ground};
    // A layer a thread still draws a chunk of this band into is left out, its
    // chunks drawn again into the window thread's own (which then is live).
    std::array<const uchar*, EdgeLayers::COUNT> live{};
    size_t count = 0;
    for (size_t k = 1; k < EdgeLayers::COUNT; ++k) {
        if (!frame.live[k].load(std::memory_order_acquire)) continue;
        if (frame.readable(k, b)) {
            live[count++] = frame.layer(k);
        } else {
            frame.own_layer();
            frame.draw_again_from(b, k);
        }
    }
    if (frame.live[0].load(std::memory_order_relaxed)) live[count++] = frame.layer(0);
    // The window thread's own layer is cleared line by line once merged: no
    // edge of a later band reaches a line of this one.
    uchar* const own = frame.live[0].load(std::memory_order_relaxed) ? frame.layer(0) : nullptr;
    const auto ratio = static_cast<int>(kept_ratio);
    const QRect& band = frame.bands[b];
    const int width = kept_width;
    for (int y = (band.top() - frame.rect.top()) * ratio,
             to = (band.top() + band.height() - frame.rect.top()) * ratio;
         y < to; ++y) {
        auto* out = reinterpret_cast<quint32*>(kept_pixels + static_cast<ptrdiff_t>(y) * kept_line);
        std::array<const quint32*, EdgeLayers::COUNT> in{};
        for (size_t l = 0; l < count; ++l)
            in[l] = reinterpret_cast<const quint32*>(live[l] + static_cast<ptrdiff_t>(y) * frame.line);
        int x = 0;
        for (; x + 4 <= width; x += 4) {
            Four drawn = {0, 0, 0, 0};
            for (size_t l = 0; l < count; ++l) {
                Four more;
                std::memcpy(&more, in[l] + x, sizeof more);
                drawn |= more;
            }
            const Four mask = reinterpret_cast<Four>(drawn != 0);
            const Four merged = (edges & mask) | (grounds & ~mask);
            std::memcpy(out + x, &merged, sizeof merged);
        }
        for (; x < width; ++x) {
            quint32 drawn = 0;
            for (size_t l = 0; l < count; ++l) drawn |= in[l][x];
            out[x] = drawn ? edge : ground;
        }
        if (own)
            std::memset(own + static_cast<ptrdiff_t>(y) * frame.line, 0, static_cast<size_t>(frame.line));
    }
    QImage image = image_over(kept_pixels, kept);
    draw_part(image, frame.rect, band, Layer::nodes, nodes, &frame.band_nodes[b]);
}

void GraphPicture::draw_in_bands(const QRect& rect) {
    kept_pixels = kept.bits();
    kept_line = kept.bytesPerLine();
    kept_width = kept.width();
    auto frame = std::make_shared<EdgeFrame>();
    frame->size = kept.size();
    frame->line = kept.bytesPerLine();
    frame->ratio = kept_ratio;
    frame->rect = rect;
    frame->part = kept_part;
    frame->hints = kept_hints;
    frame->bands = bands_of(rect);
    const size_t words = static_cast<size_t>(frame->line / 4) * static_cast<size_t>(frame->size.height());
    if (!edge_layers || edge_layers->words < words)
        edge_layers = std::make_shared<EdgeLayers>(std::max(words, room_for_screen()));
    frame->layers = edge_layers;

    // The edges that can touch the picture, by the first band each can reach
    // and then by width (a count of each first, then each put in its place).
    // A square cap reaches half the width past an end; one more for rounding.
    const QRectF reach = QRectF(rect).translated(-kept_part).adjusted(-3, -3, 3, 3);
    const size_t band_count = frame->bands.size();
    const size_t groups = band_count * items.edges.lines.size();
    std::vector<size_t> place(groups + 1, 0);
    std::vector<std::uint32_t> group_of;
    size_t edge_count = 0;
    for (const QVector<QLineF>& lines : items.edges.lines) edge_count += static_cast<size_t>(lines.size());
    group_of.reserve(edge_count);
    for (size_t w = 0; w < items.edges.lines.size(); ++w) {
        for (const QLineF& line : items.edges.lines[w]) {
            const QRectF box = QRectF(line.p1(), line.p2()).normalized().adjusted(-0.5, -0.5, 0.5, 0.5);
            if (!box.intersects(reach)) {
                group_of.push_back(std::numeric_limits<std::uint32_t>::max());
                continue;
            }
            const double top = box.top() - 3 + kept_part.y();  // in the image's frame
            size_t band = 0;
            while (band + 1 < band_count && frame->bands[band].y() + frame->bands[band].height() <= top)
                ++band;
            const size_t group = band * items.edges.lines.size() + w;
            group_of.push_back(static_cast<std::uint32_t>(group));
            ++place[group + 1];
        }
    }
    for (size_t g = 0; g < groups; ++g) place[g + 1] += place[g];
    const size_t drawn = place[groups];
    frame->lines.resize(drawn);
    frame->widths.resize(drawn);
    std::vector<size_t> band_end(band_count, 0);
    for (size_t b = 0; b < band_count; ++b) band_end[b] = place[(b + 1) * items.edges.lines.size()];
    size_t n = 0;
    for (size_t w = 0; w < items.edges.lines.size(); ++w) {
        for (const QLineF& line : items.edges.lines[w]) {
            const std::uint32_t group = group_of[n++];
            if (group == std::numeric_limits<std::uint32_t>::max()) continue;
            const size_t at = place[group]++;
            frame->lines[at] = line;
            frame->widths[at] = static_cast<std::uint8_t>(w);
        }
    }
    // Chunks of about EDGES_PER_CHUNK edges: small enough that drawing one
    // again costs little.
    const size_t chunks = std::max<size_t>(1, (drawn + EDGES_PER_CHUNK - 1) / EDGES_PER_CHUNK);
    frame->chunk_begin.resize(chunks + 1);
    for (size_t c = 0; c <= chunks; ++c) frame->chunk_begin[c] = drawn * c / chunks;
    if (drawn == 0) frame->chunk_begin.assign(1, 0);
    frame->chunk_done = std::make_unique<std::atomic<bool>[]>(frame->chunks());
    frame->chunk_layer = std::make_unique<std::atomic<std::uint8_t>[]>(frame->chunks());
    for (size_t c = 0; c < frame->chunks(); ++c) frame->chunk_layer[c].store(EdgeFrame::NO_LAYER);
    frame->again.assign(frame->chunks(), EdgeFrame::Again::no);
    for (auto& drawing : frame->drawing) drawing.store(EdgeFrame::NONE);
    // A chunk can reach a band when its first edge lies in that band or above.
    frame->needed.resize(band_count);
    for (size_t b = 0, c = 0; b < band_count; ++b) {
        while (c < frame->chunks() && frame->chunk_begin[c] < band_end[b]) ++c;
        frame->needed[b] = c;
    }

    // The nodes each band can show: a node reaches from the top of its circle
    // or label to the bottom of either; a band is looked at a little wider
    // than it is (for glyphs past their box).
    frame->band_nodes.resize(band_count);
    for (const size_t i : items.visibility.drawn_nodes) {
        const GraphItems::Node& node = items.nodes[i];
        double top = node.centre.y() - node.radius - 1, bottom = node.centre.y() + node.radius + 1;
        if (node.label()) {
            const QRectF label = node.label_rect();
            top = std::min(top, label.top());
            bottom = std::max(bottom, label.bottom());
        }
        top += kept_part.y();  // in the image's frame
        bottom += kept_part.y();
        for (size_t b = 0; b < band_count; ++b) {
            const QRect& band = frame->bands[b];
            if (bottom >= band.top() - NODE_REACH && top <= band.top() + band.height() + NODE_REACH)
                frame->band_nodes[b].push_back(i);
        }
    }

    // The drawing threads: chunks while they have a layer and chunks are left.
    // One that wakes after the picture is done finds none left; one still
    // drawing then touches only its layer, which it keeps from the next.
    crew_of_view->offer([frame](size_t) {
        const size_t k = frame->next_layer.fetch_add(1);
        if (k >= EdgeLayers::COUNT || frame->layers->busy[k].exchange(true)) return;
        bool cleared = false;
        while (const auto chunk = frame->take_chunk(k)) {
            if (!cleared) frame->clear_layer(k);
            cleared = true;
            frame->draw_taken(*chunk, k);
        }
        frame->layers->busy[k].store(false);
    });

    // The window thread: the next band once it is ready, else a chunk no one
    // took, else a late chunk again.
    NodePainter& here = crew_of_view->here();
    const size_t zero_before = edge_layers->zero_bytes;
    for (size_t band = 0; band < band_count;) {
        if (frame->ready(band)) {
            draw_band(*frame, band++, here);
        } else if (const auto chunk = frame->take_chunk(0)) {
            frame->draw_taken(*chunk, frame->own_layer());
        } else if (const auto late = frame->late_chunk(band)) {
            const bool whole = frame->draw_chunk(*late, frame->own_layer(), true);
            frame->again[*late] = whole ? EdgeFrame::Again::whole : EdgeFrame::Again::part;
        }
    }
    // Every band has cleared its lines of the window thread's layer.
    if (frame->live[0].load(std::memory_order_relaxed))
        edge_layers->zero_bytes = std::max(zero_before, frame->bytes());
}

}  // namespace ui
