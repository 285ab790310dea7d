// Draws the application shell's images (resources/images/img_*.png, *.gif) and the licence
// PDF (resources/bundle/Eula.pdf). Run through scripts/gen-images.sh; the results are kept in
// the repository, so the build does not need this program.
#include <QtGui>

#include <cmath>

namespace {

// Set once in main from the first argument, before anything is drawn. Both the PNG and the GIF
// saving put it in front of the file name.
QString outDir;

const QColor kBlue(0, 122, 204);
const QColor kLightBlue(0, 160, 255);
const QColor kDarkBlue(10, 60, 120);

void save(const QImage &img, const QString &name)
{
    // The format is fixed to PNG whatever the name's extension. A failed write ends the program,
    // so an incomplete set of images can't pass for a finished run.
    const QString path = outDir + "/" + name;
    if (!img.save(path, "PNG"))
        qFatal("cannot write %s", qPrintable(path));
}

QImage canvas(int w, int h)
{
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined contents, so it must be cleared before shapes are blended onto
    // it.
    img.fill(Qt::transparent);
    return img;
}

QFont uiFont(int px, bool bold = false)
{
    QFont f("DejaVu Sans");
    // The size is set in pixels, not points, so the text does not depend on the resolution
    // recorded in the image.
    f.setPixelSize(px);
    f.setBold(bold);
    return f;
}

// A disk drawn as a rounded slab with a platter highlight.
void drawDisk(QPainter &p, const QRectF &r, const QColor &body)
{
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    g.setColorAt(0, body.lighter(150));
    g.setColorAt(0.5, body);
    g.setColorAt(1, body.darker(140));
    // Line widths scale with the disk but do not drop below one pixel: a disk 216 wide gets a 3.6
    // pixel outline, one 43 wide gets 1. The pen and brush are not restored at the end, so callers
    // set their own afterwards.
    p.setPen(QPen(body.darker(180), std::max(1.0, r.width() / 60)));
    p.setBrush(g);
    // Both radii come from the width, so the corners stay circular when the slab is not square.
    p.drawRoundedRect(r, r.width() * 0.12, r.width() * 0.12);
    // The bottom inset is larger to leave a strip for the activity light. A 118 x 104 disk gets a
    // face of about 90 x 60, a flattened ellipse that reads as a platter seen at an angle.
    const QRectF face = r.adjusted(r.width() * 0.12, r.height() * 0.12, -r.width() * 0.12,
                                   -r.height() * 0.30);
    QRadialGradient rg(face.center(), face.width() / 2);
    rg.setColorAt(0, QColor(250, 250, 255));
    rg.setColorAt(0.7, QColor(190, 200, 215));
    rg.setColorAt(1, QColor(140, 150, 170));
    p.setBrush(rg);
    p.setPen(QPen(QColor(90, 100, 120), std::max(1.0, r.width() / 90)));
    p.drawEllipse(face);
    p.setBrush(QColor(80, 90, 110));
    const qreal hub = face.width() * 0.12;
    p.drawEllipse(face.center(), hub, hub);
    // activity light
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(90, 230, 120));
    p.drawEllipse(QPointF(r.right() - r.width() * 0.2, r.bottom() - r.height() * 0.13),
                  r.width() * 0.035, r.width() * 0.035);
}

// A spanner laid across a disk: the product mark.
void drawWrench(QPainter &p, const QPointF &c, qreal len, qreal angleDeg, const QColor &col)
{
    p.save();
    // Moving first and rotating second makes `c` the pivot, so the shape below can be laid out
    // along the x axis around the origin. A negative angle lifts the right end, where the head is.
    p.translate(c);
    p.rotate(angleDeg);
    const qreal w = len * 0.14;
    QPainterPath path;
    // With len = 100, w is 14: the shaft runs from -50 to 35, the head is centred at 36 with
    // radius 18.2, and the jaw is cut from 41.6 to 69.6. The cut passes the head's rim at 54.2,
    // which is what opens the jaw.
    path.addRoundedRect(QRectF(-len / 2, -w / 2, len * 0.85, w), w / 2, w / 2);
    QPainterPath head;
    head.addEllipse(QPointF(len / 2 - w, 0), w * 1.3, w * 1.3);
    QPainterPath jaw;
    jaw.addRect(QRectF(len / 2 - w * 0.6, -w * 0.45, w * 2, w * 0.9));
    // Shaft and head are merged before the jaw is cut, so the outline runs once round the whole
    // spanner with no seam where the two overlap.
    path = path.united(head).subtracted(jaw);
    QLinearGradient g(0, -w, 0, w);
    g.setColorAt(0, col.lighter(160));
    g.setColorAt(1, col.darker(130));
    p.setBrush(g);
    p.setPen(QPen(col.darker(200), std::max(1.0, len / 120)));
    p.drawPath(path);
    p.restore();
}

void productMark(QPainter &p, const QRectF &r)
{
    // Sizes follow the given square: 240 x 240 gives a disk of 216 x 182.4 and a spanner 192 long.
    // The spanner is drawn second so that it lies on top.
    drawDisk(p, r.adjusted(r.width() * 0.05, r.height() * 0.12, -r.width() * 0.05,
                           -r.height() * 0.12),
             QColor(120, 130, 150));
    drawWrench(p, r.center() + QPointF(r.width() * 0.05, r.height() * 0.05), r.width() * 0.8, -35,
               kBlue);
}

void imgRepair()
{
    QImage img = canvas(256, 256);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    productMark(p, QRectF(8, 8, 240, 240));
    // Painting must be finished before the image is written to disk.
    p.end();
    save(img, "img_Repair.png");
}

void imgSelectVolumeMark()
{
    QImage img = canvas(371, 371);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // The gradient has the same centre and radius as the circle drawn with it and fades to zero
    // alpha there, so the halo has no visible rim.
    QRadialGradient halo(185, 185, 180);
    halo.setColorAt(0, QColor(255, 255, 255, 220));
    halo.setColorAt(1, QColor(231, 231, 231, 0));
    p.setBrush(halo);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(185, 185), 180, 180);
    // The mark's square ends at y = 300 (40 + 260), where the first text box begins.
    productMark(p, QRectF(55, 40, 260, 260));
    p.setFont(uiFont(26, true));
    p.setPen(kDarkBlue);
    p.drawText(QRectF(0, 300, 371, 40), Qt::AlignCenter, "Velmora Kestrune");
    p.setFont(uiFont(14));
    p.setPen(QColor(90, 90, 90));
    p.drawText(QRectF(0, 335, 371, 24), Qt::AlignCenter, "HFS+ volume repair");
    p.end();
    save(img, "img_SelectVolumeMark.png");
}

void imgSplash()
{
    // No transparent fill is needed here: the opaque gradient below covers the whole image before
    // anything else is drawn.
    QImage img(435, 320, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient bg(0, 0, 0, 320);
    bg.setColorAt(0, QColor(252, 253, 255));
    bg.setColorAt(0.65, QColor(228, 236, 246));
    bg.setColorAt(1, QColor(205, 218, 234));
    p.fillRect(img.rect(), bg);
    p.setPen(QPen(QColor(160, 175, 195), 2));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(18, 1, 397, 316));
    // The mark is centred on x = 217 (142 + 75), the same axis as the text box below, which runs
    // from 17 to 417.
    productMark(p, QRectF(142, 30, 150, 150));
    p.setPen(QColor(110, 125, 145));
    p.setFont(uiFont(12));
    p.drawText(QRectF(17, 190, 400, 24), Qt::AlignCenter, "Directory rebuild and disk care for HFS+ volumes");
    p.end();
    save(img, "img_splesh.png");
}

// Module button: a rounded glossy bar with an icon and its caption.
void moduleButton(const QString &name, const QString &caption, bool hover,
                  void (*icon)(QPainter &, const QRectF &))
{
    QImage img = canvas(261, 63);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // The inset leaves room for the outline: the right edge lies at 259.5, and half of the 1.2 pen
    // brings it to 260.1, still inside the 261 pixels.
    const QRectF r(1.5, 1.5, 258, 60);
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    if (hover) {
        g.setColorAt(0, QColor(120, 195, 255));
        g.setColorAt(0.5, QColor(30, 140, 230));
        g.setColorAt(1, QColor(10, 100, 190));
    } else {
        g.setColorAt(0, QColor(255, 255, 255));
        g.setColorAt(0.5, QColor(240, 242, 246));
        g.setColorAt(1, QColor(214, 219, 228));
    }
    p.setBrush(g);
    p.setPen(QPen(hover ? QColor(10, 80, 160) : QColor(160, 168, 182), 1.2));
    p.drawRoundedRect(r, 10, 10);
    // The icon is drawn before the caption's pen is set, because an icon function may leave its
    // own pen behind, as iconRepair does.
    icon(p, QRectF(10, 8, 47, 47));
    p.setFont(uiFont(17, true));
    p.setPen(hover ? Qt::white : QColor(40, 55, 75));
    p.drawText(QRectF(66, 0, 190, 63), Qt::AlignVCenter | Qt::AlignLeft, caption);
    p.end();
    save(img, name);
}

void iconRepair(QPainter &p, const QRectF &r)
{
    // The insets are fixed pixels, not fractions: a 47 pixel box gives a disk of 43 x 35 and a 94
    // pixel box one of 90 x 82.
    drawDisk(p, r.adjusted(2, 6, -2, -6), QColor(120, 130, 150));
    drawWrench(p, r.center(), r.width() * 0.9, -35, QColor(0, 122, 204));
}

void iconPermission(QPainter &p, const QRectF &r)
{
    // padlock over a document
    p.save();
    p.setPen(QPen(QColor(110, 110, 110), 1));
    p.setBrush(QColor(250, 250, 250));
    const QRectF doc(r.left() + r.width() * 0.1, r.top(), r.width() * 0.6, r.height() * 0.85);
    p.drawRoundedRect(doc, 2, 2);
    p.setPen(QPen(QColor(170, 170, 170), std::max(1.0, r.width() / 25)));
    // Five text lines at 1/7 to 5/7 of the page height leave the bottom of the page blank. The
    // padlock drawn next covers their right ends in the lower half.
    for (int i = 1; i < 6; ++i) {
        const qreal y = doc.top() + doc.height() * i / 7.0;
        p.drawLine(QPointF(doc.left() + 4, y), QPointF(doc.right() - 4, y));
    }
    const QRectF body(r.left() + r.width() * 0.42, r.top() + r.height() * 0.5, r.width() * 0.5,
                      r.height() * 0.42);
    p.setPen(QPen(QColor(120, 90, 10), std::max(2.0, r.width() / 12)));
    p.setBrush(Qt::NoBrush);
    // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock, so 0 to
    // 180 * 16 is the upper half. The arc's ends lie 5% of the body's height above the body; the
    // thick pen bridges that gap, and the body drawn afterwards covers the joint.
    p.drawArc(QRectF(body.left() + body.width() * 0.18, body.top() - body.height() * 0.55,
                     body.width() * 0.64, body.height() * 1.0),
              0, 180 * 16);
    QLinearGradient g(body.topLeft(), body.bottomLeft());
    g.setColorAt(0, QColor(255, 214, 90));
    g.setColorAt(1, QColor(210, 150, 20));
    p.setBrush(g);
    p.setPen(QPen(QColor(140, 100, 10), 1));
    p.drawRoundedRect(body, 3, 3);
    p.setBrush(QColor(90, 60, 5));
    p.drawEllipse(body.center(), body.width() * 0.08, body.width() * 0.08);
    p.restore();
}

void iconJournal(QPainter &p, const QRectF &r)
{
    // a notebook with a check mark
    p.save();
    QLinearGradient g(r.topLeft(), r.bottomRight());
    g.setColorAt(0, QColor(90, 170, 90));
    g.setColorAt(1, QColor(30, 110, 40));
    p.setBrush(g);
    p.setPen(QPen(QColor(20, 80, 30), 1));
    const QRectF book(r.left() + r.width() * 0.15, r.top() + 1, r.width() * 0.7, r.height() - 2);
    p.drawRoundedRect(book, 3, 3);
    p.setBrush(QColor(245, 245, 235));
    p.setPen(Qt::NoPen);
    // The page starts 22% in from the left, which leaves the cover visible as a spine. The binding
    // strokes below reach only to 16%, so they do not touch the page.
    p.drawRect(book.adjusted(book.width() * 0.22, 4, -4, -4));
    p.setPen(QPen(QColor(240, 240, 240), std::max(1.0, r.width() / 30)));
    for (int i = 0; i < 5; ++i) {
        const qreal y = book.top() + book.height() * (i + 1) / 6.0;
        // Each stroke starts 2 pixels outside the cover, so the rings appear to wrap round the
        // edge.
        p.drawLine(QPointF(book.left() - 2, y), QPointF(book.left() + book.width() * 0.16, y));
    }
    p.setPen(QPen(QColor(0, 122, 204), std::max(2.0, r.width() / 10), Qt::SolidLine, Qt::RoundCap,
                  Qt::RoundJoin));
    // The three points run from the middle left, down to the lower quarter, then up to the upper
    // right. They are drawn as an open polyline, so no brush fills the angle.
    QPolygonF tick;
    tick << QPointF(book.left() + book.width() * 0.38, book.center().y())
         << QPointF(book.left() + book.width() * 0.55, book.bottom() - book.height() * 0.25)
         << QPointF(book.right() - book.width() * 0.12, book.top() + book.height() * 0.25);
    p.drawPolyline(tick);
    p.restore();
}

void descIcon(const QString &name, void (*icon)(QPainter &, const QRectF &))
{
    QImage img = canvas(102, 102);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // The box is 94 pixels, twice the 47 of the module buttons, with a 4 pixel margin on each
    // side.
    icon(p, QRectF(4, 4, 94, 94));
    p.end();
    save(img, name);
}

void lines()
{
    QImage h = canvas(300, 10);
    {
        // The inner block destroys the painter at its closing brace, which ends painting before
        // the image is saved.
        QPainter p(&h);
        QLinearGradient g(0, 0, 300, 0);
        g.setColorAt(0, QColor(200, 200, 200, 0));
        g.setColorAt(0.5, QColor(170, 170, 175));
        g.setColorAt(1, QColor(200, 200, 200, 0));
        p.fillRect(QRect(0, 4, 300, 1), g);
        // Setting a colour at an existing position replaces that stop, so the same gradient gives
        // a white line directly under the grey one. Together they look engraved, and both fade out
        // at the ends.
        g.setColorAt(0.5, QColor(255, 255, 255));
        p.fillRect(QRect(0, 5, 300, 1), g);
    }
    save(h, "img_MainPageLine.png");
    QImage v = canvas(16, 440);
    {
        QPainter p(&v);
        QLinearGradient g(0, 0, 0, 440);
        g.setColorAt(0, QColor(200, 200, 200, 0));
        g.setColorAt(0.5, QColor(170, 170, 175));
        g.setColorAt(1, QColor(200, 200, 200, 0));
        // The vertical line uses the same pair of strokes, grey at x = 7 and white at x = 8, in
        // the middle of the 16 pixels.
        p.fillRect(QRect(7, 0, 1, 440), g);
        g.setColorAt(0.5, QColor(255, 255, 255));
        p.fillRect(QRect(8, 0, 1, 440), g);
    }
    save(v, "img_VerticalLine.png");
}

// Toolbar buttons, 28 x 35: an icon over a light bevel in three states.
void toolButton(const QString &base, void (*icon)(QPainter &, const QRectF &, const QColor &))
{
    // The state is a suffix of the file name: "Settings" gives img_Settings.png,
    // img_SettingsHover.png and img_SettingsPress.png.
    const char *states[] = {"", "Hover", "Press"};
    for (int s = 0; s < 3; ++s) {
        // The image has twice the 28 x 35 pixels of the button, so coordinates below are in
        // doubled pixels.
        QImage img = canvas(56, 70);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        // The normal state has no bevel: its icon stands on a transparent background.
        if (s > 0) {
            QLinearGradient g(0, 0, 0, 70);
            g.setColorAt(0, s == 1 ? QColor(250, 252, 255) : QColor(190, 200, 215));
            g.setColorAt(1, s == 1 ? QColor(215, 225, 240) : QColor(160, 172, 190));
            p.setBrush(g);
            p.setPen(QPen(QColor(140, 150, 170), 2));
            p.drawRoundedRect(QRectF(2, 8, 52, 54), 8, 8);
        }
        const QColor c = s == 2 ? kDarkBlue : (s == 1 ? kBlue : QColor(85, 95, 110));
        // The 40 pixel box is centred: 8 + 40 + 8 is 56 and 15 + 40 + 15 is 70.
        icon(p, QRectF(8, 15, 40, 40), c);
        p.end();
        save(img, QString("img_%1%2.png").arg(base, states[s]));
    }
}

void gearIcon(QPainter &p, const QRectF &r, const QColor &c)
{
    p.save();
    p.translate(r.center());
    const qreal R = r.width() / 2, rIn = R * 0.72;
    QPainterPath gear;
    const int teeth = 8;
    // Each of the 16 steps covers 22.5 degrees, even ones at the outer radius (a tooth) and odd
    // ones at the inner (a gap). In a 40 pixel box the outline runs at 20 from 0 to 22.5 degrees,
    // drops to 14.4, and follows that to 45.
    for (int i = 0; i < teeth * 2; ++i) {
        const qreal a0 = (i * M_PI) / teeth, a1 = ((i + 1) * M_PI) / teeth;
        const qreal rad = (i % 2 == 0) ? R : rIn;
        QPointF p0(rad * std::cos(a0), rad * std::sin(a0)), p1(rad * std::cos(a1), rad * std::sin(a1));
        if (i == 0)
            gear.moveTo(p0);
        else
            gear.lineTo(p0);
        gear.lineTo(p1);
    }
    gear.closeSubpath();
    QPainterPath hole;
    hole.addEllipse(QPointF(0, 0), R * 0.3, R * 0.3);
    p.setBrush(c);
    p.setPen(Qt::NoPen);
    // Subtracting the hole leaves it transparent, so the bevel behind shows through; painting it
    // over would need to know the background.
    p.drawPath(gear.subtracted(hole));
    p.restore();
}

void infoIcon(QPainter &p, const QRectF &r, const QColor &c)
{
    p.save();
    p.setPen(QPen(c, r.width() / 10));
    p.setBrush(Qt::NoBrush);
    // In a 40 pixel box the pen is 4 wide, so with the 2 pixel inset the ring's outer edge just
    // meets the box.
    p.drawEllipse(r.adjusted(2, 2, -2, -2));
    // Pixel sizes are whole numbers: 0.62 of a 40 pixel box is 24.8 and becomes 24.
    p.setFont(uiFont(int(r.height() * 0.62), true));
    p.setPen(c);
    p.drawText(r, Qt::AlignCenter, "i");
    p.restore();
}

// GIF writer: one global palette, 9-bit LZW codes with a clear code every 254 pixels, so the
// code table never grows and the stream stays valid without a full LZW encoder.
class GifWriter
{
public:
    // The constructor writes everything that precedes the first picture; call frame() for each
    // picture in order, then save() once. The looping block is appended with its length of 19
    // given, because it contains zero bytes and a plain string append would stop at the first.
    GifWriter(int w, int h, const QVector<QRgb> &palette) : m_w(w), m_h(h), m_palette(palette)
    {
        // The header announces a table of 256 colours, so the palette must have exactly that many
        // entries or the decoder would misread what follows. Missing ones become zero.
        m_palette.resize(256);
        m_out.append("GIF89a");
        le16(w);
        le16(h);
        // In bits this is 1 111 0 111: a global table is present, 8 bits per primary colour,
        // unsorted, with 2^(7 + 1) = 256 entries.
        m_out.append(char(0xF7)); // global table, 8 bits
        m_out.append(char(0));
        m_out.append(char(0));
        for (QRgb c : m_palette) {
            m_out.append(char(qRed(c)));
            m_out.append(char(qGreen(c)));
            m_out.append(char(qBlue(c)));
        }
        // loop forever
        m_out.append("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
    }
    // The image must be at least as large as the size given to the constructor, since that many
    // pixels are read from it. Each frame covers the whole picture, so it depends on nothing left
    // by the one before.
    void frame(const QImage &img, int delayCs)
    {
        m_out.append("\x21\xF9\x04", 3);
        m_out.append(char(0x04)); // dispose: keep
        // The delay is in hundredths of a second: 6 means 60 ms.
        le16(delayCs);
        m_out.append(char(0));
        m_out.append(char(0));
        m_out.append(char(0x2C));
        le16(0);
        le16(0);
        le16(m_w);
        le16(m_h);
        m_out.append(char(0));
        // With 8 bits, codes 0 to 255 are palette indices, 256 is clear and 257 is end, so codes
        // start out 9 bits wide.
        m_out.append(char(8)); // minimum code size
        QByteArray bits;
        quint32 acc = 0;
        int nacc = 0;
        // Codes are packed lowest bit first. The opening 256 puts out byte 0x00 and keeps a single
        // 1 bit; a following index 5 is shifted by one, giving 11, so byte 0x0B goes out and 2
        // bits remain. At most 7 bits wait between calls, so the accumulator can't overflow.
        auto put = [&](int code) {
            acc |= quint32(code) << nacc;
            nacc += 9;
            while (nacc >= 8) {
                bits.append(char(acc & 0xFF));
                acc >>= 8;
                nacc -= 8;
            }
        };
        int run = 0;
        put(256);
        for (int y = 0; y < m_h; ++y) {
            for (int x = 0; x < m_w; ++x) {
                // A decoder adds a table entry for each code after the first one since a clear.
                // After 254 pixels it holds entries 258 to 510, just short of the point where it
                // would start to expect 10-bit codes, so the table is cleared in time.
                if (run == 254) {
                    put(256);
                    run = 0;
                }
                put(nearest(img.pixel(x, y)));
                ++run;
            }
        }
        put(257);
        // The last bits, fewer than 8, still go out as one byte, with zeros above them.
        if (nacc > 0)
            bits.append(char(acc & 0xFF));
        // GIF data travels in blocks of at most 255 bytes, each led by its length: 600 bytes
        // become 255, 255 and 90.
        for (int i = 0; i < bits.size(); i += 255) {
            const QByteArray chunk = bits.mid(i, 255);
            m_out.append(char(chunk.size()));
            m_out.append(chunk);
        }
        // An empty block marks the end of this frame's data.
        m_out.append(char(0));
    }
    void save(const QString &name)
    {
        // The end mark goes into the buffer itself, so a frame added after saving would stand
        // behind it and be ignored.
        m_out.append(char(0x3B));
        QFile f(outDir + "/" + name);
        // A short write counts as a failure just as a failed open does.
        if (!f.open(QIODevice::WriteOnly) || f.write(m_out) != m_out.size())
            qFatal("cannot write %s", qPrintable(name));
    }

private:
    // The full palette is scanned for every pixel, which is acceptable for pictures this small.
    // The squared distance is at most 3 * 255 * 255 = 195075, well within an int, and on a tie the
    // lower index wins.
    int nearest(QRgb c) const
    {
        int best = 0, bestD = INT_MAX;
        for (int i = 0; i < m_palette.size(); ++i) {
            const QRgb p = m_palette[i];
            const int d = (qRed(p) - qRed(c)) * (qRed(p) - qRed(c)) +
                          (qGreen(p) - qGreen(c)) * (qGreen(p) - qGreen(c)) +
                          (qBlue(p) - qBlue(c)) * (qBlue(p) - qBlue(c));
            if (d < bestD) {
                bestD = d;
                best = i;
            }
        }
        return best;
    }
    // GIF stores numbers low byte first: a width of 261, 0x0105, is written as 05 01.
    void le16(int v)
    {
        m_out.append(char(v & 0xFF));
        m_out.append(char((v >> 8) & 0xFF));
    }
    int m_w, m_h;
    QVector<QRgb> m_palette;
    QByteArray m_out;
};

// Palette from a background and an accent colour, blended in 256 steps.
QVector<QRgb> ramp(QColor a, QColor b)
{
    QVector<QRgb> pal;
    for (int i = 0; i < 256; ++i) {
        // Dividing by 255 makes the first entry exactly `a` and the last exactly `b`. From red 209
        // to 0, entry 51 has t = 0.2 and gives 167.
        const qreal t = i / 255.0;
        pal << qRgb(int(a.red() + (b.red() - a.red()) * t), int(a.green() + (b.green() - a.green()) * t),
                    int(a.blue() + (b.blue() - a.blue()) * t));
    }
    return pal;
}

// The splash's progress strip: a band of light running along a groove (261 x 20).
void gifInitProgress()
{
    const QColor bg(209, 221, 236), fg(0, 140, 240);
    GifWriter gif(261, 20, ramp(bg, fg));
    for (int f = 0; f < 16; ++f) {
        QImage img(261, 20, QImage::Format_RGB32);
        img.fill(bg);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        // The groove's colour is not on the ramp; the writer replaces it with the nearest step, as
        // it does with the blended edge pixels.
        p.setBrush(QColor(190, 204, 224));
        p.drawRoundedRect(QRectF(20, 7, 221, 6), 3, 3);
        for (int k = 0; k < 5; ++k) {
            // Each frame moves the band 221 / 16, about 13.8 pixels, and the modulo wraps it
            // within the groove. Sixteen frames add up to the full 221, so the loop closes without
            // a jump.
            const qreal x = 20 + std::fmod(f * 221.0 / 16 + k * 14.0, 221.0);
            QColor c = fg;
            // Dots with a higher k lie further along and are stronger, from one fifth of the
            // accent to all of it, so the band has a bright head and a fading tail.
            c = QColor::fromRgbF(bg.redF() + (fg.redF() - bg.redF()) * (k + 1) / 5.0,
                                 bg.greenF() + (fg.greenF() - bg.greenF()) * (k + 1) / 5.0,
                                 bg.blueF() + (fg.blueF() - bg.blueF()) * (k + 1) / 5.0);
            p.setBrush(c);
            p.drawEllipse(QPointF(x, 10), 4, 4);
        }
        p.end();
        gif.frame(img, 6);
    }
    gif.save("img_InitProgress.gif");
}

// The "refreshing" spinner shown in place of a volume list (64 x 64).
void gifScan()
{
    const QColor bg(255, 255, 255), fg(0, 122, 204);
    GifWriter gif(64, 64, ramp(bg, fg));
    for (int f = 0; f < 12; ++f) {
        QImage img(64, 64, QImage::Format_RGB32);
        img.fill(bg);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        for (int k = 0; k < 12; ++k) {
            // Age is how many frames ago the spoke was the brightest; adding 12 keeps it from
            // going negative. In frame 2 spoke 2 has age 0 and the full accent, while spoke 11 has
            // age 3 and t = 0.75.
            const int age = (f - k + 12) % 12;
            const qreal t = 1.0 - age / 12.0;
            p.setPen(QPen(QColor::fromRgbF(bg.redF() + (fg.redF() - bg.redF()) * t,
                                           bg.greenF() + (fg.greenF() - bg.greenF()) * t,
                                           bg.blueF() + (fg.blueF() - bg.blueF()) * t),
                          5, Qt::SolidLine, Qt::RoundCap));
            // Spokes are 30 degrees apart, and since y grows downwards a rising k goes clockwise,
            // so the spinner turns that way.
            const qreal a = k * M_PI / 6;
            p.drawLine(QPointF(32 + 14 * std::cos(a), 32 + 14 * std::sin(a)),
                       QPointF(32 + 26 * std::cos(a), 32 + 26 * std::sin(a)));
        }
        p.end();
        gif.frame(img, 8);
    }
    gif.save("img_Scan.gif");
}

void eulaPdf(const QString &eulaTxt, const QString &pdfPath)
{
    QFile f(eulaTxt);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        qFatal("cannot read %s", qPrintable(eulaTxt));
    const QString text = QString::fromUtf8(f.readAll());
    QPdfWriter pdf(pdfPath);
    pdf.setTitle("Velmora Kestrune - License Agreement");
    pdf.setCreator("Velmora");
    pdf.setPageSize(QPageSize(QPageSize::A4));
    pdf.setPageMargins(QMarginsF(20, 20, 20, 20), QPageLayout::Millimeter);
    QTextDocument doc;
    QFont font("DejaVu Serif");
    font.setPointSize(10);
    doc.setDefaultFont(font);
    // The licence is taken as plain text, so characters that look like markup are printed as they
    // are.
    doc.setPlainText(text);
    // Giving the document the printable area as its page size paginates it here, and print() then
    // writes those pages as they stand instead of breaking the text up with margins of its own.
    doc.setPageSize(pdf.pageLayout().paintRectPixels(pdf.resolution()).size());
    doc.print(&pdf);
}


// A screwdriver: a handle and a steel shaft with a flat tip, drawn along +x from `c`.
void drawScrewdriver(QPainter &p, const QPointF &c, qreal len, qreal angleDeg)
{
    p.save();
    // `c` is the butt of the handle, not the middle of the tool as in drawWrench.
    p.translate(c);
    p.rotate(angleDeg);
    const qreal w = len * 0.13;
    QLinearGradient steel(0, -w / 4, 0, w / 4);
    steel.setColorAt(0, QColor(235, 238, 242));
    steel.setColorAt(1, QColor(130, 138, 150));
    p.setPen(QPen(QColor(90, 95, 105), 1));
    p.setBrush(steel);
    // The shaft starts at 0.42 of the length while the handle reaches 0.44. The handle is drawn
    // last and hides the overlap, so no gap can show between them.
    p.drawRect(QRectF(len * 0.42, -w / 5, len * 0.5, w * 0.4));
    p.drawPolygon(QPolygonF({QPointF(len * 0.92, -w / 5), QPointF(len, -w / 9), QPointF(len, w / 9), QPointF(len * 0.92, w / 5)}));
    QLinearGradient grip(0, -w / 2, 0, w / 2);
    grip.setColorAt(0, QColor(255, 170, 60));
    grip.setColorAt(1, QColor(200, 90, 10));
    p.setBrush(grip);
    p.setPen(QPen(QColor(140, 60, 0), 1.2));
    p.drawRoundedRect(QRectF(0, -w / 2, len * 0.44, w), w / 2.5, w / 2.5);
    p.restore();
}

// Two arrows chasing each other round a circle.
void drawCirclingArrows(QPainter &p, const QRectF &r, const QColor &c)
{
    p.save();
    p.setPen(QPen(c, r.width() * 0.07, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    const QRectF ring = r.adjusted(r.width() * 0.08, r.height() * 0.08, -r.width() * 0.08, -r.height() * 0.08);
    // Each arc spans 140 degrees, from 20 to 160 and from 200 to 340, which leaves gaps of 40
    // degrees for the arrow heads.
    for (int half = 0; half < 2; ++half) {
        const qreal start = 20 + half * 180;
        p.drawArc(ring, int(start * 16), int(140 * 16));
        const qreal end = (start + 140) * M_PI / 180;
        // Arc angles run anticlockwise while y grows downwards, so the sine is subtracted to land
        // on the arc's end.
        const QPointF tip(ring.center().x() + ring.width() / 2 * std::cos(end), ring.center().y() - ring.height() / 2 * std::sin(end));
        // Both are unit vectors at the arc's end: `along` points in the direction of travel and
        // `across` outwards from the centre. For a 96 pixel box the head is about 12.5 long and
        // 17.5 wide.
        const QPointF along(-std::sin(end), -std::cos(end)), across(std::cos(end), -std::sin(end));
        const qreal a = r.width() * 0.13;
        p.setBrush(c);
        p.setPen(Qt::NoPen);
        p.drawPolygon(QPolygonF({tip + along * a, tip + across * a * 0.7, tip - across * a * 0.7}));
        // The stroke pen and empty brush are put back because the second half draws its arc with
        // them.
        p.setPen(QPen(c, r.width() * 0.07, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
    }
    p.restore();
}

// The picture of the update dialogs: a hard disk with a gear and a screwdriver on the left, a
// small disk in circling arrows at the top left; transparent where the dialogs put their texts.
void imgSoftwareUpdate()
{
    QImage img = canvas(493, 368);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // Later shapes cover earlier ones: the gear overlaps the large disk's corner, and the
    // screwdriver crosses in front. All of them stay within the left 134 or so of the 493 columns,
    // which keeps the text area transparent.
    drawCirclingArrows(p, QRectF(22, 18, 96, 96), kBlue);
    drawDisk(p, QRectF(46, 44, 48, 40), QColor(120, 130, 150));
    drawDisk(p, QRectF(14, 150, 118, 104), QColor(120, 130, 150));
    gearIcon(p, QRectF(82, 218, 52, 52), QColor(85, 95, 110));
    drawScrewdriver(p, QPointF(20, 300), 118, -28);
    p.end();
    save(img, "img_SoftwareUpdate.png");
}

} // namespace

int main(int argc, char **argv)
{
    // The application object must exist before fonts are used for drawing. It also removes the
    // options Qt itself understands from argc and argv, so the count is checked only afterwards.
    QGuiApplication app(argc, argv);
    if (argc < 3)
        qFatal("usage: gen-images IMAGES_DIR BUNDLE_DIR");
    // This must precede the drawing calls, since each of them saves its own files there.
    outDir = argv[1];
    imgRepair();
    imgSelectVolumeMark();
    imgSplash();
    lines();
    moduleButton("img_TolvaneNormal.png", "Repair Volume", false, iconRepair);
    moduleButton("img_TolvaneMouseOver.png", "Repair Volume", true, iconRepair);
    moduleButton("img_VolumePermissionNormal.png", "Repair Permissions", false, iconPermission);
    moduleButton("img_VolumePermissionMouseOver.png", "Repair Permissions", true, iconPermission);
    moduleButton("img_VolumeJournalingNormal.png", "Journaling", false, iconJournal);
    moduleButton("img_VolumeJournalingMouseOver.png", "Journaling", true, iconJournal);
    descIcon("img_RepairIcon.png", iconRepair);
    descIcon("img_PermissionIcon.png", iconPermission);
    descIcon("img_JournalIcon.png", iconJournal);
    toolButton("Settings", gearIcon);
    toolButton("About", infoIcon);
    gifInitProgress();
    gifScan();
    imgSoftwareUpdate();
    const QString bundle = argv[2];
    // The licence text is read from the same folder that receives the PDF, so it must already be
    // there.
    eulaPdf(bundle + "/Eula.txt", bundle + "/Eula.pdf");
    return 0;
}
