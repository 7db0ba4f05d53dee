// The held dialog's frame as its X window's background pixmap: the server
// fills an uncovered part of a window from its background without asking the
// client, so the frame shows while no thread of ours can draw.
//
// [X] top-level dialogs on an X display, TrueColor of depth 24 or 32 with
//     32 bits a pixel in the server's byte order (every current X server)
// [ ] Wayland and other displays: a held dialog is drawn at its next step;
//     what a program paints itself in WM_PAINT is not in the kept frame

#include "held_frame.h"

#include <dlfcn.h>

#include <QGuiApplication>
#include <QImage>
#include <QWidget>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "schedule.h"

namespace dialogs {

namespace {

// libxcb's calls, by their protocol documentation; the toolkit's X platform
// has the library loaded already, and the layer does not link it.
struct XcbConnection;
struct VoidCookie {
    unsigned int sequence;
};
struct GeometryReply { // GetGeometry's reply, up to the depth
    std::uint8_t responseType;
    std::uint8_t depth;
};

struct Xcb {
    std::uint32_t (*generateId)(XcbConnection*);
    VoidCookie (*createPixmap)(XcbConnection*, std::uint8_t depth, std::uint32_t pixmap,
                               std::uint32_t drawable, std::uint16_t width, std::uint16_t height);
    VoidCookie (*freePixmap)(XcbConnection*, std::uint32_t pixmap);
    VoidCookie (*createGc)(XcbConnection*, std::uint32_t gc, std::uint32_t drawable, std::uint32_t mask,
                           const void* values);
    VoidCookie (*freeGc)(XcbConnection*, std::uint32_t gc);
    VoidCookie (*putImage)(XcbConnection*, std::uint8_t format, std::uint32_t drawable, std::uint32_t gc,
                           std::uint16_t width, std::uint16_t height, std::int16_t x, std::int16_t y,
                           std::uint8_t leftPad, std::uint8_t depth, std::uint32_t length,
                           const std::uint8_t* data);
    VoidCookie (*changeWindowAttributes)(XcbConnection*, std::uint32_t window, std::uint32_t mask,
                                         const void* values);
    VoidCookie (*clearArea)(XcbConnection*, std::uint8_t exposures, std::uint32_t window, std::int16_t x,
                            std::int16_t y, std::uint16_t width, std::uint16_t height);
    VoidCookie (*getGeometry)(XcbConnection*, std::uint32_t drawable);
    GeometryReply* (*getGeometryReply)(XcbConnection*, VoidCookie, void** error);
    std::uint32_t (*maximumRequestLength)(XcbConnection*);
    int (*flush)(XcbConnection*);
};

constexpr std::uint8_t kZPixmap = 2;
constexpr std::uint32_t kBackPixmap = 1; // the window attribute's bit
constexpr std::uint32_t kPutImageHeader = 24;

// Null when this is no X display or libxcb lacks a call.
const Xcb* LoadXcb() {
    static const Xcb* loaded = [] () -> const Xcb* {
        if (QGuiApplication::platformName() != "xcb") return nullptr;
        void* library = dlopen("libxcb.so.1", RTLD_LAZY | RTLD_LOCAL);
        if (library == nullptr) return nullptr;
        auto* calls = new Xcb();
        bool all = true;
        auto take = [&](auto& call, const char* name) {
            call = reinterpret_cast<std::remove_reference_t<decltype(call)>>(dlsym(library, name));
            all = all && call != nullptr;
        };
        take(calls->generateId, "xcb_generate_id");
        take(calls->createPixmap, "xcb_create_pixmap");
        take(calls->freePixmap, "xcb_free_pixmap");
        take(calls->createGc, "xcb_create_gc");
        take(calls->freeGc, "xcb_free_gc");
        take(calls->putImage, "xcb_put_image");
        take(calls->changeWindowAttributes, "xcb_change_window_attributes");
        take(calls->clearArea, "xcb_clear_area");
        take(calls->getGeometry, "xcb_get_geometry");
        take(calls->getGeometryReply, "xcb_get_geometry_reply");
        take(calls->maximumRequestLength, "xcb_get_maximum_request_length");
        take(calls->flush, "xcb_flush");
        if (all) return calls;
        delete calls;
        return nullptr;
    }();
    return loaded;
}

bool rendering = false;

} // namespace

bool RenderingHeldFrame() {
    return rendering;
}

void KeepHeldFrame(QWidget* dialog) {
    if (!schedule::Controlled() || !schedule::detail::Stepping()) return;
    if (dialog == nullptr || !dialog->isVisible() || !dialog->testAttribute(Qt::WA_WState_Created)) return;
    const Xcb* xcb = LoadXcb();
    if (xcb == nullptr) return;
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr) return;
    auto* connection = reinterpret_cast<XcbConnection*>(x11->connection());
    auto window = static_cast<std::uint32_t>(dialog->winId());

    GeometryReply* geometry = xcb->getGeometryReply(connection, xcb->getGeometry(connection, window), nullptr);
    if (geometry == nullptr) return;
    std::uint8_t depth = geometry->depth;
    std::free(geometry);
    if (depth != 24 && depth != 32) return;

    qreal ratio = dialog->devicePixelRatioF();
    QImage image(dialog->size() * ratio, depth == 32 ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    if (image.isNull() || image.width() > 0x7FFF || image.height() > 0x7FFF) return;
    image.setDevicePixelRatio(ratio);
    image.fill(dialog->palette().window().color());
    rendering = true;
    dialog->render(&image);
    rendering = false;

    auto width = static_cast<std::uint16_t>(image.width());
    auto height = static_cast<std::uint16_t>(image.height());
    std::uint32_t pixmap = xcb->generateId(connection);
    std::uint32_t gc = xcb->generateId(connection);
    xcb->createPixmap(connection, depth, pixmap, window, width, height);
    xcb->createGc(connection, gc, pixmap, 0, nullptr);
    // In bands of rows that each fit in one request.
    std::uint32_t limit = xcb->maximumRequestLength(connection) * 4;
    auto rowBytes = static_cast<std::uint32_t>(image.bytesPerLine());
    int rowsAtOnce = static_cast<int>(std::max<std::uint32_t>(1, (limit - kPutImageHeader) / rowBytes));
    for (int top = 0; top < image.height(); top += rowsAtOnce) {
        int rows = std::min(rowsAtOnce, image.height() - top);
        xcb->putImage(connection, kZPixmap, pixmap, gc, width, static_cast<std::uint16_t>(rows), 0,
                      static_cast<std::int16_t>(top), 0, depth, rowBytes * static_cast<std::uint32_t>(rows),
                      image.constScanLine(top));
    }
    xcb->changeWindowAttributes(connection, window, kBackPixmap, &pixmap);
    // Painted now, over whatever the window showed before this frame.
    xcb->clearArea(connection, 0, window, 0, 0, 0, 0);
    // The window holds the pixmap as long as it is its background.
    xcb->freeGc(connection, gc);
    xcb->freePixmap(connection, pixmap);
    xcb->flush(connection);
}

} // namespace dialogs
