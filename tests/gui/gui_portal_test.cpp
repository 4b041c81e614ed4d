// The portal view against a page server on loopback, in-process on the
// offscreen platform: pages read in the charset they declare, pictures and
// style sheets fetched and shown, and pictures that never come or never end
// leaving the page usable.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTextImageFormat>
#include <QAbstractTextDocumentLayout>
#include <QTextLayout>
#include <QScrollBar>
#include <QElapsedTimer>
#include <QBuffer>
#include <QImage>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "app/main_window.h"
#include "core/player_app.h"
#include "gui/gui_harness.h"
#include "platform/qt/qt_page_charset.h"
#include "platform/qt/qt_platform.h"
#include "support/page_server.h"
#include "support/temp_dir.h"

using namespace lanterna;
using namespace lanterna::testing;

namespace {

// ---- charsets: which decoder a page gets, and what it reads --------------

std::string hex(const char* h) {
  std::string out;
  for (size_t i = 0; h[i] && h[i + 1]; i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h + i, 2), nullptr, 16)));
  return out;
}

// "频道列表" and "新闻直播" in GB2312 (the same bytes in GBK and GB18030).
const std::string kGbChannels = hex("c6b5b5c0c1d0b1ed");
const std::string kGbNews = hex("d0c2cec5d6b1b2a5");
const QString kChannels = QString::fromUtf8("频道列表");
const QString kNews = QString::fromUtf8("新闻直播");

TEST(PortalCharset, DecoderChosenByHeaderThenMarkThenMeta) {
  const std::string metaGbk = "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=GBK\"></head>";
  const std::string metaBig5 = "<meta charset='big5'>";
  struct Case {
    const char* what;
    std::string body;
    const char* contentType;
    const char* decoder;
  } cases[] = {
      {"header wins over meta", metaBig5 + kGbChannels, "text/html; charset=gb2312", "GB18030"},
      {"quoted header charset", kGbChannels, "text/html;charset=\"GB2312\"", "GB18030"},
      {"header Big5", hex("c057b944"), "text/html; charset=Big5", "Big5"},
      {"header Latin-1", hex("636166e9"), "text/html; charset=ISO-8859-1", "ISO-8859-1"},
      {"unknown header, meta next", metaBig5, "text/html; charset=x-nothing", "Big5"},
      {"byte-order mark before meta", "\xEF\xBB\xBF" + metaBig5, "text/html", "UTF-8"},
      {"UTF-16 mark", "\xFF\xFE<\0p\0", "", "UTF-16LE"},
      {"meta http-equiv", metaGbk + kGbChannels, "text/html", "GB18030"},
      {"meta charset, no header", metaBig5, "", "Big5"},
      {"meta in a comment is not read", "<!-- <meta charset=big5> -->plain", "", "UTF-8"},
      {"meta past 1024 bytes is not read", std::string(1100, ' ') + metaBig5 + kGbChannels, "", "GB18030"},
      {"unknown meta, valid UTF-8", "<meta charset=x-nothing>" + std::string("频道"), "", "UTF-8"},
      {"undeclared UTF-8", "<p>频道</p>", "text/html", "UTF-8"},
      {"undeclared GBK", "<p>" + kGbChannels + "</p>", "text/html", "GB18030"},
      {"meta UTF-16 on an ASCII page", "<meta charset=utf-16><p>x", "", "UTF-8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qt::pageDecoderFor(QByteArray::fromStdString(c.body), c.contentType), QByteArray(c.decoder)) << c.what;
  }
}

TEST(PortalCharset, EverySupportedCharsetReads) {
  struct Case {
    const char* charset;
    std::string bytes;
    const char* text;
  } cases[] = {
      {"gb2312", kGbChannels, "频道列表"},
      {"GBK", hex("e946"), "镕"},            // not in GB2312: pages labelled gb2312 use it all the same
      {"gb2312", hex("e946"), "镕"},
      {"GB18030", hex("a2e3"), "€"},
      {"big5", hex("c057b944"), "頻道"},
      {"iso-8859-1", hex("636166e9"), "café"},
      {"utf-8", "频道", "频道"},
      {"x-unknown", "频道", "频道"},  // as if undeclared
  };
  for (const Case& c : cases) {
    const QByteArray type = QByteArray("text/html; charset=") + c.charset;
    EXPECT_EQ(qt::decodePage(QByteArray::fromStdString(c.bytes), type), QString::fromUtf8(c.text)) << c.charset;
  }
  // The byte-order mark is not text.
  EXPECT_EQ(qt::decodePage(QByteArray("\xEF\xBB\xBFok"), ""), QString("ok"));
}

// ---- the view in the real window ------------------------------------------

QByteArray encoded(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format, 90);
  return bytes;
}

QImage solid(int w, int h, QColor colour) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(colour);
  return image;
}

// A GIF of solid frames, one colour each (Qt writes no GIF). The LZW codes
// stay three bits wide by sending a clear code before every two pixels.
std::string solidGif(int w, int h, const std::vector<QColor>& frames) {
  std::string g = "GIF89a";
  auto u16 = [&](int v) {
    g.push_back(static_cast<char>(v & 0xFF));
    g.push_back(static_cast<char>(v >> 8));
  };
  u16(w);
  u16(h);
  g += "\xF1";                     // global table of 4 colours
  g += std::string("\0\0", 2);     // background, aspect
  for (int i = 0; i < 4; ++i) {
    const QColor c = i < static_cast<int>(frames.size()) ? frames[i] : QColor(Qt::black);
    g.push_back(static_cast<char>(c.red()));
    g.push_back(static_cast<char>(c.green()));
    g.push_back(static_cast<char>(c.blue()));
  }
  g += std::string("\x21\xFF\x0BNETSCAPE2.0\x03\x01\0\0\0", 19);  // loop
  for (size_t f = 0; f < frames.size(); ++f) {
    g += std::string("\x21\xF9\x04\x00\x0A\x00\x00\x00", 8);  // 100 ms
    g += ",";
    u16(0);
    u16(0);
    u16(w);
    u16(h);
    g.push_back('\0');
    g.push_back('\x02');  // minimum code size
    std::string data;
    uint32_t bits = 0;
    int count = 0;
    auto put = [&](int code) {
      bits |= static_cast<uint32_t>(code) << count;
      count += 3;
      while (count >= 8) {
        data.push_back(static_cast<char>(bits & 0xFF));
        bits >>= 8;
        count -= 8;
      }
    };
    for (int p = 0; p < w * h; ++p) {
      if (p % 2 == 0) put(4);
      put(static_cast<int>(f));
    }
    put(5);
    if (count > 0) data.push_back(static_cast<char>(bits & 0xFF));
    for (size_t i = 0; i < data.size(); i += 255) {
      const size_t n = std::min<size_t>(255, data.size() - i);
      g.push_back(static_cast<char>(n));
      g += data.substr(i, n);
    }
    g.push_back('\0');
  }
  g += ";";
  return g;
}

int pixelsNear(const QImage& image, QColor c) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor p = image.pixelColor(x, y);
      if (std::abs(p.red() - c.red()) < 40 && std::abs(p.green() - c.green()) < 40 && std::abs(p.blue() - c.blue()) < 40) ++n;
    }
  return n;
}

// The real start-up with its portal on `server`; one per test process.
struct Portal {
  lanterna::testing::TempDir home;
  qt::QtWindowSystem* ws = nullptr;
  qt::QtHtmlView* view = nullptr;

  bool start(test::PageServer& server, int zoom = 1) {
    qtApp();
    server.add("/index.html", "text/html", "<p>Portal</p>");
    preparePlayerHome(home, server.url("/index.html"));
    if (zoom > 1) setenv("LANTERNA_ZOOM", std::to_string(zoom).c_str(), 1);
    ws = startPlayerWindow();
    if (!ws) return false;
    view = ws->htmlView();
    return view && waitFor([&] { return view->pagesLoaded() > 0; }, 15000);
  }

  // Navigates to `url` and waits for the page to be shown.
  bool open(const std::string& url) {
    const int before = view->pagesLoaded();
    view->navigate(QString::fromStdString(url).toStdU16String());
    return waitFor([&] { return view->pagesLoaded() > before; }, 15000) &&
           view->currentAddress() == QString::fromStdString(url);
  }

  ~Portal() {
    if (ws && ws->mainWindow()) ws->mainWindow()->deliverCommand(kCmdPortalExit);
    unsetenv("LANTERNA_HOME");
  }
};

TEST(GuiPortal, DeclaredAndUndeclaredCharsetsRenderTheSameText) {
  test::PageServer server;
  ASSERT_GT(server.port(), 0);
  // 镕 is in GBK but not in GB2312: pages labelled gb2312 carry such characters too.
  const std::string rong = hex("e946");
  const std::string utf8Body = "<html><body><h3>频道列表</h3><p>新闻直播 镕 <a href=\"./news.html\">News</a></p></body></html>";
  const std::string gbBody = "<html><body><h3>" + kGbChannels + "</h3><p>" + kGbNews + " " + rong +
                             " <a href=\"./news.html\">News</a></p></body></html>";
  const std::string gbMeta = "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\"></head>"
                             "<body><h3>" + kGbChannels + "</h3><p>" + kGbNews + " " + rong +
                             " <a href=\"./news.html\">News</a></p></body></html>";
  server.add("/utf8.html", "text/html; charset=utf-8", utf8Body);
  server.add("/gb-header.html", "text/html; charset=GB2312", gbBody);
  server.add("/gb-meta.html", "text/html", gbMeta);
  server.add("/gbk-undeclared.html", "", gbBody);
  Portal portal;
  ASSERT_TRUE(portal.start(server));
  qt::QtHtmlView* view = portal.view;

  ASSERT_TRUE(portal.open(server.url("/utf8.html")));
  const QString expected = view->toPlainText();
  EXPECT_TRUE(expected.contains(kChannels) && expected.contains(kNews) && expected.contains(QString::fromUtf8("镕")))
      << expected.toStdString();
  const QImage reference = view->viewport()->grab().toImage();
  for (const char* path : {"/gb-header.html", "/gb-meta.html", "/gbk-undeclared.html"}) {
    ASSERT_TRUE(portal.open(server.url(path))) << path;
    EXPECT_EQ(view->toPlainText(), expected) << path;
    EXPECT_EQ(view->viewport()->grab().toImage(), reference) << path;
  }
}

TEST(GuiPortal, PicturesAndStyleSheetsArriveAndShow) {
  test::PageServer server;
  ASSERT_GT(server.port(), 0);
  const QColor red(230, 20, 20), blue(20, 40, 230), magenta(220, 20, 220), yellow(240, 220, 10);
  server.add("/img/red.png", "image/png", encoded(solid(60, 40, red), "PNG").toStdString());
  server.add("/pic/blue.gif", "image/gif", solidGif(60, 40, {blue, magenta}));  // only the first frame shows
  server.add("/img/wide.jpg", "image/jpeg", encoded(solid(600, 60, yellow), "JPG").toStdString());
  server.add("/css/site.css", "text/css", "h3 { color: #00a000; }");
  server.add("/portal/pictures.html", "text/html; charset=utf-8",
             "<html><head><link rel=\"stylesheet\" href=\"../css/site.css\"></head><body>"
             "<h3>频道</h3><p><img src=\"../img/red.png\"> <img src=\"/pic/blue.gif\"></p>"
             "<p><img src=\"../img/wide.jpg\"></p><p><img src=\"../img/missing.png\">Still here</p>"
             "<p><a href=\"./other.html\">Other</a></p></body></html>");
  Portal portal;
  ASSERT_TRUE(portal.start(server));
  qt::QtHtmlView* view = portal.view;
  ASSERT_TRUE(portal.open(server.url("/portal/pictures.html")));
  const int pagesShown = view->pagesLoaded();
  const qt::PageResources& resources = view->pageResources();
  ASSERT_TRUE(waitFor([&] { return resources.requested() == 5 && resources.pending() == 0; }, 15000))
      << "requested " << resources.requested() << " pending " << resources.pending();
  QTest::qWait(50);  // the layout that follows the last arrival

  // The document holds the pictures, the wide one scaled to the view's width.
  QTextDocument* doc = view->document();
  const QString base = QString::fromStdString(server.url("/"));
  const QImage png = doc->resource(QTextDocument::ImageResource, QUrl(base + "img/red.png")).value<QImage>();
  const QImage gif = doc->resource(QTextDocument::ImageResource, QUrl(base + "pic/blue.gif")).value<QImage>();
  const QImage wide = doc->resource(QTextDocument::ImageResource, QUrl(base + "img/wide.jpg")).value<QImage>();
  EXPECT_EQ(png.size(), QSize(60, 40));
  EXPECT_EQ(gif.size(), QSize(60, 40));
  ASSERT_FALSE(wide.isNull());
  EXPECT_LE(wide.width(), view->viewport()->width());
  EXPECT_GT(wide.width(), view->viewport()->width() - 40);  // room is kept for a scroll bar
  EXPECT_LE(doc->size().width(), view->viewport()->width());
  EXPECT_EQ(resources.arrivedImages().size(), 3u);

  // A screenshot shows their colours, and the first frame of the GIF only.
  const QImage shot = view->viewport()->grab().toImage();
  EXPECT_GT(pixelsNear(shot, red), 60 * 40 * 9 / 10);
  EXPECT_GT(pixelsNear(shot, blue), 60 * 40 * 9 / 10);
  EXPECT_LT(pixelsNear(shot, magenta), 10);
  EXPECT_GT(pixelsNear(shot, yellow), 1000);
  // The style sheet linked without a type applied; the missing picture left the text alone.
  QTextCursor heading(doc->findBlockByNumber(0));
  heading.movePosition(QTextCursor::NextCharacter);
  EXPECT_EQ(heading.charFormat().foreground().color(), QColor(0, 0xa0, 0));
  EXPECT_TRUE(view->toPlainText().contains("Still here"));
  EXPECT_EQ(server.hits("/img/red.png"), 1);  // fetched once for the page, however often laid out
  // Laid out again in place: no new navigation, no second fetch of the page.
  EXPECT_EQ(view->pagesLoaded(), pagesShown);
  EXPECT_EQ(server.hits("/portal/pictures.html"), 1);
  ASSERT_TRUE(view->grab().save(QString::fromStdString(lanterna::testing::screenshotPath("portal-pictures.png"))));
}

TEST(GuiPortal, SilentAndHugePicturesLeaveThePageUsable) {
  test::PageServer server;
  test::PageServer silentServer;  // a server that has not answered holds one fetch at most
  ASSERT_GT(server.port(), 0);
  ASSERT_GT(silentServer.port(), 0);
  const std::string png = encoded(solid(8, 8, Qt::red), "PNG").toStdString();
  silentServer.addSilent("/silent.png");
  server.addEndless("/huge.png", "image/png", png.substr(0, 16), 50LL * 1024 * 1024);
  server.add("/next.html", "text/html", "<p>Next page</p>");
  server.add("/slow.html", "text/html",
             "<p><img src=\"" + silentServer.url("/silent.png") +
                 "\" width=40 height=40><img src=\"huge.png\"></p><p>Slow page</p>"
             "<p><a href=\"" + server.url("/next.html") + "\">Next</a></p>");
  Portal portal;
  ASSERT_TRUE(portal.start(server));
  qt::QtHtmlView* view = portal.view;
  ASSERT_TRUE(portal.open(server.url("/slow.html")));
  EXPECT_TRUE(view->toPlainText().contains("Slow page"));
  const qt::PageResources& resources = view->pageResources();

  // The huge answer is given up at the page's bound; the silent one is still waited for.
  ASSERT_TRUE(waitFor([&] { return server.hits("/huge.png") == 1 && silentServer.silentOpen() == 1 && resources.pending() == 1; }, 15000))
      << "pending " << resources.pending();
  EXPECT_LT(server.endlessSent(), 24LL * 1024 * 1024);  // the page bound plus what the sockets buffer
  EXPECT_TRUE(resources.arrivedImages().empty());

  // The window goes on painting and its timers run.
  bool fired = false;
  QTimer::singleShot(0, view, [&] { fired = true; });
  ASSERT_TRUE(waitFor([&] { return fired; }, 2000));
  const QImage shot = portal.ws->screen()->grab().toImage();
  EXPECT_GT(pixelsNear(shot, Qt::black), 20);  // the page's text

  // A click is followed while the silent picture is still coming, and the
  // picture's fetch ends with the page it belonged to.
  ASSERT_EQ(silentServer.silentOpen(), 1);
  ASSERT_TRUE(clickLinkContaining(view, "next.html"));
  ASSERT_TRUE(waitFor([&] { return view->toPlainText().contains("Next page"); }, 5000)) << view->toPlainText().toStdString();
  EXPECT_EQ(view->currentAddress(), QString::fromStdString(server.url("/next.html")));
  EXPECT_TRUE(waitFor([&] { return silentServer.silentOpen() == 0; }, 5000));
}

TEST(GuiPortal, ResourcesAreBoundedPerPage) {
  test::PageServer server;
  ASSERT_GT(server.port(), 0);
  // Three pictures of about 800 KB that do not compress: only two fit in a page's bytes.
  std::mt19937 random(7);
  std::string html = "<p>Many</p><p>";
  for (int i = 0; i < 3; ++i) {
    QImage noise(600, 450, QImage::Format_RGB888);
    for (int y = 0; y < noise.height(); ++y) {
      uchar* line = noise.scanLine(y);
      for (int x = 0; x < noise.width() * 3; ++x) line[x] = static_cast<uchar>(random());
    }
    const std::string path = "/big/" + std::to_string(i) + ".png";
    server.add(path, "image/png", encoded(noise, "PNG").toStdString());
    html += "<img src=\"" + path + "\" width=20 height=20>";
  }
  const std::string tiny = encoded(solid(4, 4, Qt::blue), "PNG").toStdString();
  for (int i = 0; i < 40; ++i) {
    const std::string path = "/small/" + std::to_string(i) + ".png";
    server.add(path, "image/png", tiny);
    html += "<img src=\"" + path + "\">";
  }
  server.add("/many.html", "text/html", html + "</p>");
  Portal portal;
  ASSERT_TRUE(portal.start(server));
  ASSERT_TRUE(portal.open(server.url("/many.html")));
  const qt::PageResources& resources = portal.view->pageResources();
  ASSERT_TRUE(waitFor([&] { return resources.requested() == 43 && resources.pending() == 0; }, 20000))
      << "requested " << resources.requested() << " pending " << resources.pending();
  EXPECT_EQ(server.requests() - server.hits("/index.html") - server.hits("/many.html"), 32);
  EXPECT_EQ(resources.arrivedImages().size(), 2u + 29u);
}

}  // namespace

namespace {

TEST(GuiPortal, PicturesGoThroughTheGatewayLikeThePage) {
  // The page server stands in for the gateway; the page's own host has
  // nothing listening, so a direct fetch of anything would fail.
  test::PageServer gateway;
  ASSERT_GT(gateway.port(), 0);
  int closedPort = 0;
  {
    test::PageServer probe;  // a port that was free a moment ago
    closedPort = probe.port();
  }
  const std::string host = "http://127.0.0.1:" + std::to_string(closedPort);
  gateway.add("/wap/pictures.html", "text/html; charset=gb2312",
              "<p>" + kGbChannels + "</p><p><img src=\"logo.png\"></p>");
  gateway.add("/wap/logo.png", "image/png", encoded(solid(30, 20, Qt::red), "PNG").toStdString());
  Portal portal;
  ASSERT_TRUE(portal.start(gateway));
  setenv("LANTERNA_WAP_GATEWAY", ("127.0.0.1:" + std::to_string(gateway.port())).c_str(), 1);
  app().accessMode = 1;
  ASSERT_TRUE(portal.open(host + "/wap/pictures.html"));
  EXPECT_TRUE(portal.view->toPlainText().contains(kChannels));
  const qt::PageResources& resources = portal.view->pageResources();
  ASSERT_TRUE(waitFor([&] { return resources.requested() == 1 && resources.pending() == 0; }, 15000));
  ASSERT_EQ(resources.arrivedImages().size(), 1u);
  EXPECT_EQ(resources.arrivedImages()[0].toString(), QString::fromStdString(host + "/wap/logo.png"));
  EXPECT_EQ(gateway.hits("/wap/logo.png"), 1);
}

}  // namespace

namespace {

// Where the document's layout puts the picture at `position`: its line, in
// document coordinates.
QRectF pictureLine(QTextDocument* doc, int position) {
  const QTextBlock block = doc->findBlock(position);
  const QRectF box = doc->documentLayout()->blockBoundingRect(block);
  const QTextLine line = block.layout()->lineForTextPosition(position - block.position());
  return QRectF(box.left() + line.x(), box.top() + line.y(), line.width(), line.height());
}

// The positions of the document's pictures, in order.
std::vector<int> picturePositions(QTextDocument* doc) {
  std::vector<int> at;
  for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
    for (auto it = b.begin(); !it.atEnd(); ++it)
      if (it.fragment().charFormat().isImageFormat()) at.push_back(it.fragment().position());
  return at;
}

// The left edge of the cell holding `text`, in document coordinates.
qreal cellLeft(QTextDocument* doc, const QString& text) {
  const QTextCursor found = doc->find(text);
  if (found.isNull()) return -1;
  return doc->documentLayout()->blockBoundingRect(found.block()).left();
}

TEST(GuiPortal, PicturesStandWhereThePagePutsThemAndFitTheirRoom) {
  test::PageServer server;
  ASSERT_GT(server.port(), 0);
  server.add("/a.png", "image/png", encoded(solid(100, 50, Qt::red), "PNG").toStdString());
  server.add("/b.png", "image/png", encoded(solid(100, 50, Qt::blue), "PNG").toStdString());
  server.add("/logo.png", "image/png", encoded(solid(600, 80, Qt::green), "PNG").toStdString());
  server.add("/banner.png", "image/png", encoded(solid(240, 30, Qt::yellow), "PNG").toStdString());
  // No style sheet: nothing else makes the page be read again.
  server.add("/after.html", "text/html",
             "<p>Some text of the page, long enough to wrap round a picture beside it.</p>"
             "<img src=\"a.png\"><img src=\"b.png\">");
  server.add("/table.html", "text/html",
             "<table><tr><td><img src=\"logo.png\"></td><td><a href=\"./c.html\">CCTV-1 综合频道</a></td></tr></table>"
             "<p><img src=\"banner.png\" width=\"240\"></p>");
  Portal portal;
  ASSERT_TRUE(portal.start(server));
  qt::QtHtmlView* view = portal.view;
  const qt::PageResources& resources = view->pageResources();
  QTextDocument* doc = view->document();

  ASSERT_TRUE(portal.open(server.url("/after.html")));
  ASSERT_TRUE(waitFor([&] { return resources.arrivedImages().size() == 2; }, 10000));
  QTest::qWait(50);  // the layout that follows the last arrival
  const QRectF paragraph = doc->documentLayout()->blockBoundingRect(doc->findBlockByNumber(0));
  const std::vector<int> pictures = picturePositions(doc);
  ASSERT_EQ(pictures.size(), 2u);
  for (int at : pictures) {
    const QRectF line = pictureLine(doc, at);
    EXPECT_GE(line.top(), paragraph.bottom()) << "a picture below the paragraph, not inside it";
    EXPECT_GE(line.height(), 50) << "laid out at its own size";
  }

  ASSERT_TRUE(portal.open(server.url("/table.html")));
  ASSERT_TRUE(waitFor([&] { return resources.arrivedImages().size() == 2; }, 10000));
  QTest::qWait(50);
  const qreal linkLeft = cellLeft(doc, QString::fromUtf8("CCTV-1"));
  ASSERT_GT(linkLeft, 0);
  EXPECT_GE(doc->size().width() - linkLeft, 100) << "the link column keeps room to be read";
  EXPECT_LE(doc->size().width(), view->viewport()->width()) << "no wider than the view";
  EXPECT_FALSE(view->horizontalScrollBar()->isVisible());
}

TEST(GuiPortal, AHungServerDoesNotHoldBackAnotherOnesPicture) {
  test::PageServer server;
  test::PageServer hung;
  ASSERT_GT(server.port(), 0);
  ASSERT_GT(hung.port(), 0);
  for (const char* path : {"/1.png", "/2.png", "/3.png", "/site.css", "/page.html"}) hung.addSilent(path);
  server.add("/ok.png", "image/png", encoded(solid(20, 20, Qt::red), "PNG").toStdString());
  server.add("/mixed.html", "text/html",
             "<html><head><link rel=\"stylesheet\" href=\"" + hung.url("/site.css") + "\"></head><body>"
             "<img src=\"" + hung.url("/1.png") + "\"><img src=\"" + hung.url("/2.png") + "\">"
             "<img src=\"" + hung.url("/3.png") + "\"><img src=\"ok.png\"></body></html>");
  Portal portal;
  ASSERT_TRUE(portal.start(server));
  qt::QtHtmlView* view = portal.view;
  ASSERT_TRUE(portal.open(server.url("/mixed.html")));
  QElapsedTimer clock;
  clock.start();
  const qt::PageResources& resources = view->pageResources();
  ASSERT_TRUE(waitFor([&] { return resources.arrivedImages().size() == 1; }, 5000));
  EXPECT_LT(clock.elapsed(), 1000);
  EXPECT_EQ(hung.silentOpen(), 1) << "the silent server holds one fetch";

  // A page that does not come: the view says it is on its way.
  view->navigate(QString::fromStdString(hung.url("/page.html")).toStdU16String());
  EXPECT_TRUE(view->toPlainText().contains(QString::fromUtf16(qt::kLoadingText))) << view->toPlainText().toStdString();
}

TEST(GuiPortal, ZoomMagnifiesTextAndSizedPicturesAlike) {
  test::PageServer server;
  ASSERT_GT(server.port(), 0);
  server.add("/p.png", "image/png", encoded(solid(40, 20, Qt::red), "PNG").toStdString());
  server.add("/sizes.html", "text/html",
             "<p style=\"font-size:12px\">Twelve</p><p><img src=\"p.png\" width=\"40\" height=\"20\"></p>"
             "<p><img src=\"p.png\"></p>");
  Portal portal;
  ASSERT_TRUE(portal.start(server, 2));
  unsetenv("LANTERNA_ZOOM");
  qt::QtHtmlView* view = portal.view;
  ASSERT_TRUE(portal.open(server.url("/sizes.html")));
  ASSERT_TRUE(waitFor([&] { return view->pageResources().arrivedImages().size() == 1; }, 10000));
  QTest::qWait(50);
  QTextDocument* doc = view->document();
  QTextCursor text = doc->find("Twelve");
  ASSERT_FALSE(text.isNull());
  EXPECT_EQ(text.charFormat().font().pixelSize(), 24);
  const std::vector<int> pictures = picturePositions(doc);
  ASSERT_EQ(pictures.size(), 2u);
  for (int at : pictures) {
    EXPECT_GE(pictureLine(doc, at).height(), 40) << "sized or not, twice its size";
    QTextCursor c(doc);
    c.setPosition(at + 1);
    const QTextImageFormat f = c.charFormat().toImageFormat();
    EXPECT_EQ(f.width(), 80);
  }
}

}  // namespace
