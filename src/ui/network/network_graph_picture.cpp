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
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

namespace ui {

namespace palette = network_view_colours;

namespace {

// Nodes and edges from which a whole picture is drawn by the drawing threads.
constexpr size_t SHARED_PICTURE_ITEMS = 1000;

// An image over the pixels of another, like it: each painter has its own
// image (an image takes one painter at a time).
QImage image_over(uchar* pixels, const QImage& like) {
    QImage image(pixels, like.width(), like.height(), like.bytesPerLine(), like.format());
    image.setDevicePixelRatio(like.devicePixelRatio());
    return image;
}

}  // namespace

// How far the edge drawings of a picture have come: per band, how many of them
// have drawn every edge that can reach it.
class BandProgress {
  public:
    BandProgress(size_t bands, size_t drawings) : passed(bands, 0), drawings(drawings) {}
    void pass(size_t band) {
        bool done = false;
        {
            std::lock_guard lock(mutex);
            done = ++passed[band] == drawings;
        }
        if (done) changed.notify_all();
    }
    // Returns once every edge drawing has passed the band.
    void wait(size_t band) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return passed[band] == drawings; });
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<size_t> passed;
    const size_t drawings;
};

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
                             NodePainter& nodes) {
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
                nodes.paint(&painter, items, exposed, kept_ratio, NodePainter::Drawn::circles);
                draw_scaled_labels(painter);
            } else {
                nodes.paint(&painter, items, exposed, kept_ratio);
            }
            break;
        case Layer::labels:
            nodes.paint(&painter, items, exposed, kept_ratio, NodePainter::Drawn::labels);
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

void GraphPicture::draw_edges_by_band(QImage& image, const QRect& rect, const std::vector<QRect>& bands,
                                      BandProgress& progress, size_t share, size_t shares, bool ground) {
    QPainter painter(&image);
    painter.setRenderHints(kept_hints);
    painter.translate(-QPointF(rect.topLeft()));
    painter.setClipRect(rect);
    if (ground) painter.fillRect(rect, QColor(palette::GROUND));
    painter.translate(kept_part);
    // A square cap reaches half the width past an end; one more for rounding.
    const QRectF reach = QRectF(rect).translated(-kept_part).adjusted(-3, -3, 3, 3);
    struct Placed {
        size_t band;
        size_t width;
        QLineF line;
    };
    std::vector<Placed> placed;
    for (size_t w = 0; w < items.edges.lines.size(); ++w) {
        const QVector<QLineF>& lines = items.edges.lines[w];
        for (qsizetype i = static_cast<qsizetype>(share); i < lines.size();
             i += static_cast<qsizetype>(shares)) {
            const QLineF& line = lines[i];
            const QRectF box = QRectF(line.p1(), line.p2()).normalized().adjusted(-0.5, -0.5, 0.5, 0.5);
            if (!box.intersects(reach)) continue;
            const double top = box.top() - 3 + kept_part.y();  // in the image's frame
            size_t band = 0;
            while (band + 1 < bands.size() && bands[band].y() + bands[band].height() <= top) ++band;
            placed.push_back({band, w, line});
        }
    }
    std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
        return a.band != b.band ? a.band < b.band : a.width < b.width;
    });
    size_t ready = 0;
    QVector<QLineF> group;
    for (size_t i = 0; i < placed.size();) {
        while (ready < placed[i].band) progress.pass(ready++);
        size_t end = i;
        group.clear();
        while (end < placed.size() && placed[end].band == placed[i].band &&
               placed[end].width == placed[i].width)
            group.append(placed[end++].line);
        painter.setPen(QPen(QColor(palette::EDGE), static_cast<double>(placed[i].width + 1)));
        painter.drawLines(group);
        i = end;
    }
    painter.end();
    while (ready < bands.size()) progress.pass(ready++);
}

void GraphPicture::merge_layers(int from_line, int to_line, size_t layer_count) {
    // Four pixels a step: where a layer drew, the edge colour, else the picture's pixel.
    using Four = quint32 __attribute__((vector_size(16)));
    const quint32 edge = QColor(palette::EDGE).rgba();
    const Four edges = {edge, edge, edge, edge};
    const int width = kept_width;
    for (int y = from_line; y < to_line; ++y) {
        auto* out = reinterpret_cast<quint32*>(kept_pixels + static_cast<ptrdiff_t>(y) * kept_line);
        auto line_of = [&](size_t l) {
            return reinterpret_cast<const quint32*>(layer_pixels[l] + static_cast<ptrdiff_t>(y) * layer_line);
        };
        const quint32* a = line_of(0);
        const quint32* b = layer_count > 1 ? line_of(1) : nullptr;
        int x = 0;
        for (; x + 4 <= width; x += 4) {
            Four drawn, under;
            std::memcpy(&drawn, a + x, sizeof drawn);
            if (b) {
                Four more;
                std::memcpy(&more, b + x, sizeof more);
                drawn |= more;
            }
            std::memcpy(&under, out + x, sizeof under);
            const Four mask = reinterpret_cast<Four>(drawn != 0);
            const Four merged = (edges & mask) | (under & ~mask);
            std::memcpy(out + x, &merged, sizeof merged);
        }
        for (; x < width; ++x) out[x] = (a[x] | (b ? b[x] : 0)) ? edge : out[x];
    }
}

void GraphPicture::draw_into(const QRect& rect, const QRegion& region, bool whole) {
    PaintCrewOf<NodePainter>& crew = *crew_of_view;
    if (whole && crew.threads() > 0 && worth_sharing() && rect.height() >= BANDS &&
        std::floor(kept_ratio) == kept_ratio) {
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

void GraphPicture::draw_in_bands(const QRect& rect) {
    PaintCrewOf<NodePainter>& crew = *crew_of_view;
    const std::vector<QRect> bands = bands_of(rect);
    const auto ratio = static_cast<int>(kept_ratio);
    // Antialiased edges blend where they meet: those take one drawing.
    const bool layered = !(kept_hints & QPainter::Antialiasing);
    // A share per thread that draws, the window thread's too: with two threads
    // the edges alone take longer than every band's nodes.
    const size_t shares = layered ? std::min(MAX_EDGE_LAYERS + 1, crew.slots()) : 1;
    // Each painter has its own image over the pixels (an image takes one
    // painter at a time), clipped to its part: the same device, so a glyph
    // across a band's edge lies as in a whole drawing.
    kept_pixels = kept.bits();
    kept_line = kept.bytesPerLine();
    kept_width = kept.width();
    std::vector<QImage> layers;
    if (shares > 1) {
        for (size_t l = 0; l + 1 < shares; ++l) {
            layers.push_back(layer_rooms[l].image(kept.size(), kept_ratio, 0));
            layer_pixels[l] = layers.back().bits();
        }
        layer_line = layers.front().bytesPerLine();
    }
    BandProgress progress(bands.size(), shares);
    crew.draw(shares + bands.size(), [&](size_t part, NodePainter& nodes) {
        if (part < shares) {
            // The first share with the ground into the picture, the others into layers.
            if (part > 0) {
                QImage layer = image_over(layer_pixels[part - 1], layers[part - 1]);
                layer.fill(0);
                draw_edges_by_band(layer, rect, bands, progress, part, shares, false);
            } else {
                QImage image = image_over(kept_pixels, kept);
                draw_edges_by_band(image, rect, bands, progress, part, shares, true);
            }
            return;
        }
        const size_t b = part - shares;
        progress.wait(b);
        if (shares > 1) {
            merge_layers((bands[b].top() - rect.top()) * ratio,
                         (bands[b].top() + bands[b].height() - rect.top()) * ratio, shares - 1);
        }
        QImage image = image_over(kept_pixels, kept);
        draw_part(image, rect, bands[b], Layer::nodes, nodes);
    });
}

}  // namespace ui
