// Pictures prepared for sending from a 4000 x 3000 camera photo (JPEG), beside a reference run in the same
// process:
//
//   BM_Photo/preview:1   the preview: the photo read fitted into 320 pixels, then the JPEG of at most 16 KiB
//   BM_Photo/preview:0   the whole photo as sent: fitted into 2560 pixels, JPEG at 85, and its preview
//
// The reference of both is a bare QImageReader read of the same bytes scaled to the same size at read time
// ("ref_ms"); the last column is our time over it.

#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImageReader>
#include <QRandomGenerator>

#include "desktop/image_encoding.h"

namespace {

QByteArray cameraPhoto() {
  QImage image(4000, 3000, QImage::Format_RGB888);
  auto* rng = QRandomGenerator::global();
  for (int y = 0; y < image.height(); ++y) {
    uchar* line = image.scanLine(y);
    for (int x = 0; x < image.width(); ++x) {
      line[3 * x] = static_cast<uchar>((x * 255 / image.width() + rng->bounded(12)) & 0xff);
      line[3 * x + 1] = static_cast<uchar>((y * 255 / image.height() + rng->bounded(12)) & 0xff);
      line[3 * x + 2] = static_cast<uchar>(((x + y) / 16 % 256 + rng->bounded(12)) & 0xff);
    }
  }
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG", 92);
  return jpeg;
}

const QByteArray& photo() {
  static const QByteArray bytes = cameraPhoto();
  return bytes;
}

// The reference: a bare scaled read of the same bytes.
QImage bareScaledRead(const QByteArray& bytes, int side) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setScaledSize(reader.size().scaled(side, side, Qt::KeepAspectRatio));
  return reader.read();
}

void BM_Photo(benchmark::State& state) {
  const bool previewOnly = state.range(0) == 1;
  const int side = previewOnly ? quorl::desktop::kPreviewSide : quorl::desktop::kMaxImageSide;
  if (photo().isEmpty()) state.SkipWithError("no photo");  // made before the clock runs
  double oursMs = 0, refMs = 0;
  for (auto _ : state) {
    QElapsedTimer clock;
    clock.start();
    if (previewOnly) {
      QByteArray preview = quorl::desktop::makeThumbnail(
          quorl::desktop::readFitted(photo(), side), quorl::desktop::kPreviewSide, quorl::desktop::kMaxPreviewBytes);
      benchmark::DoNotOptimize(preview.data());
      if (preview.isEmpty()) state.SkipWithError("no preview");
    } else {
      auto sent = quorl::desktop::prepareImage(photo());
      if (!sent) state.SkipWithError("not a picture");
      benchmark::DoNotOptimize(sent->jpeg.data());
    }
    oursMs += double(clock.nsecsElapsed()) / 1e6;
    clock.restart();
    QImage ref = bareScaledRead(photo(), side);
    benchmark::DoNotOptimize(ref.bits());
    refMs += double(clock.nsecsElapsed()) / 1e6;
  }
  const double n = double(state.iterations());
  state.counters["ours_ms"] = oursMs / n;
  state.counters["ref_ms"] = refMs / n;
  state.counters["vs_ref"] = oursMs / refMs;
}
BENCHMARK(BM_Photo)->ArgName("preview")->Arg(1)->Arg(0)->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Image work needs no screen: without a display (as scripts/bench is often run) the offscreen platform serves.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
