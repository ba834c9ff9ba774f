#pragma once
// Serves the screens' icons as images under image://icon/..., each drawn once per size, colour and stroke
// from its path data and then kept. The screens draw icons as plain images this way rather than as vector
// shapes: Qt Quick's software renderer (used without a GPU) paints shapes through scene-graph nodes that can
// outlive the items that fed them, and a picture made once on the main thread cannot.
//
// The id is five parts joined by "/", each percent-encoded:
//   <pixels>/<colour>/<stroke width>/<stroke|fill>/<path data>
// pixels: the edge of the square image in device pixels (the item's size times the device pixel ratio);
// colour: #RRGGBB or #AARRGGBB without the "#"; stroke width: in the path's 24 x 24 view-box units;
// path data: SVG path syntax on that view box, drawn by Qt SVG (data that stops making sense ends the path
// there, keeping what came before; an arc with a zero radius, a straight line by the SVG rules, draws nothing
// in Qt 6.4, so the icon set writes none). For example, a 22 px menu icon in grey, stroked 1.8 units:
//   image://icon/22/8a8f98/1.8/stroke/M4%206.5h16M4%2012h16M4%2017.5h16

#include <QCache>
#include <QImage>
#include <QMutex>
#include <QQuickImageProvider>

class IconProvider : public QQuickImageProvider {
 public:
  IconProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

  // A null image for an id that is not of the form above.
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

  // Largest edge served, in device pixels: icons are drawn at 14 to 40 px, at most four times that on the
  // densest screens.
  static constexpr int kMaxPixels = 256;

 private:
  QMutex mutex_;
  QCache<QString, QImage> drawn_{512};  // by id; each entry counts one
};
