// The image view and the multi-view visualiser.
#include <gmock/gmock.h>

#include <QApplication>
#include <QBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>

#include <opencv2/core.hpp>

#include <map>

#include "../support/gui_test_support.h"
#include "rova/utils/QtTools.h"
#include "utils/errors.h"

namespace rova::qttools {
namespace {

using tavex::Value;
using tavex::testing::GuiTest;
using tavex::testing::pixel_at;
using tavex::testing::render;

// Qt reports on a release the buttons still down after it, so a release or a button-less event
// carries an empty set, while a press or a move with a button carries that button as held.
void send_mouse(QWidget* w, QEvent::Type type, QPoint pos, Qt::MouseButton button = Qt::NoButton) {
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease || button == Qt::NoButton
                                      ? Qt::MouseButtons()
                                      : Qt::MouseButtons(button);
    tavex::testing::send_mouse(w, type, pos, button, held);
}

using ImageView = GuiTest;

// Each case maps a cursor through label, pixmap and image sizes to a (column, row) pair. In the
// first, the 320 x 240 pixmap is centred in the 320 x 480 label at y offset 120, so cursor (100,
// 200) lands on pixmap (100, 80), and the 640 / 320 = 2 scale gives (200, 160). Points off the
// picture are clamped to 0 and to cols - 1 or rows - 1.
TEST_F(ImageView, TheCursorMapsToTheImagePixelUnderIt) {
    struct Case {
        // label_w and label_h are the widget size, pix_w and pix_h the shown pixmap, rows and cols
        // the image, and x and y the cursor; expected is (column, row).
        int label_w, label_h, pix_w, pix_h, rows, cols, x, y;
        std::pair<int, int> expected;
    };
    const std::vector<Case> cases = {
        // 480 x 640 shown as 320 x 240 in a 320 x 480 label: bands of 120 above and below.
        {320, 480, 320, 240, 480, 640, 100, 200, {200, 160}},
        {320, 480, 320, 240, 480, 640, 100, 50, {200, 0}},     // in the upper band
        {320, 480, 320, 240, 480, 640, 400, 200, {639, 160}},  // right of the picture
        {320, 480, 320, 240, 480, 640, -30, 900, {0, 479}},    // dragged out of the view
        // A pixmap 5 wider than the label sits at -3 (floor of -5 / 2), not -2.
        {100, 105, 105, 105, 105, 105, 0, 0, {3, 0}},
    };
    // On failure the cursor position is printed so the failing case can be told apart.
    for (const Case& c : cases) {
        EXPECT_EQ(
            map_cursor_to_image(c.label_w, c.label_h, c.pix_w, c.pix_h, c.rows, c.cols, c.x, c.y),
            c.expected)
            << c.x << "," << c.y;
    }
}

// The 480 x 640 image fits the 320 x 480 view at half size, the same geometry as the first mapping
// case, so cursor (100, 200) reads image pixel (200, 160).
TEST_F(ImageView, TheOverlayShowsPositionAndValueOfThePixelUnderTheCursor) {
    QImageViewWidget view;
    view.resize(320, 480);
    cv::Mat img(480, 640, CV_8UC3, cv::Scalar(0, 0, 0));
    img.at<cv::Vec3b>(160, 200) = cv::Vec3b(10, 200, 30);  // blue, green, red
    view.setData(img);
    EXPECT_EQ(view.pixmap().size(), QSize(320, 240));
    send_mouse(&view, QEvent::MouseMove, {100, 200});
    EXPECT_EQ(std::make_pair(view.x_img, view.y_img), std::make_pair(200, 160));
    // The stored blue-green-red triple is printed reversed as RGB, each number padded to three
    // places.
    EXPECT_EQ(view.text_view->text(), "Pos: [200 160]\nRGB: [ 30 200  10]");

    // A 4 x 4 grey image fills 320 x 320 with a band of 80 above, so (160, 240) is pixmap (160,
    // 160) and, at 80 screen pixels per image pixel, image (2, 2); a single-channel matrix prints
    // its value bare.
    cv::Mat grey(4, 4, CV_8UC1, cv::Scalar(77));
    view.setData(grey);
    send_mouse(&view, QEvent::MouseMove, {160, 240});
    EXPECT_EQ(view.text_view->text(), "Pos: [  2   2]\nRGB: 77");
    // The same shape given as an array with an explicit third axis of length 1 prints that axis as
    // a one-element list.
    view.setData(tavex::NdArray::from_vector<uint8_t>({4, 4, 1}, std::vector<uint8_t>(16, 7)));
    send_mouse(&view, QEvent::MouseMove, {160, 240});
    EXPECT_EQ(view.text_view->text(), "Pos: [  2   2]\nRGB: [7]");
}

// Integers keep their low eight bits, as numpy's astype does: 256 and 257 become 0 and 1, 300
// becomes 300 - 256 = 44, and -1 becomes 255.
TEST_F(ImageView, ElementsBecomeEightBitsAsNumpysAstype) {
    QImageViewWidget view;
    cv::Mat wide = (cv::Mat_<uint16_t>(1, 2) << 256, 257);
    view.setData(wide);
    EXPECT_EQ(view.get_img()->at<uint8_t>(0, 0), 0);
    EXPECT_EQ(view.get_img()->at<uint8_t>(0, 1), 1);
    cv::Mat signed_ints = (cv::Mat_<int32_t>(1, 2) << 300, -1);
    view.setData(signed_ints);
    EXPECT_EQ(view.get_img()->at<uint8_t>(0, 0), 44);
    EXPECT_EQ(view.get_img()->at<uint8_t>(0, 1), 255);
    // Reals are truncated toward zero, so of these only 1.0 becomes 1 and 0.999 becomes 0.
    cv::Mat reals = (cv::Mat_<float>(1, 4) << 0.0f, 0.5f, 0.999f, 1.0f);
    view.setData(reals);
    // The element-wise comparison gives a mask that is nonzero wherever the two differ; a count of
    // zero means all four match.
    EXPECT_EQ(cv::countNonZero(*view.get_img() != (cv::Mat_<uint8_t>(1, 4) << 0, 0, 0, 1)), 0);

    // A 0..1 real image shows black.
    view.resize(40, 40);
    // 0.9 truncates to 0 in each channel, so the rendered centre is black rather than light grey.
    view.setData(cv::Mat(8, 8, CV_32FC3, cv::Scalar(0.9, 0.9, 0.9)));
    EXPECT_EQ(pixel_at(render(&view), 20, 20), QColor(0, 0, 0));

    // The view keeps its own copy.
    cv::Mat mine(2, 2, CV_8UC1, cv::Scalar(5));
    // setData copies the pixels, so writing 9 into the caller's matrix afterwards leaves the
    // stored 5.
    view.setData(mine);
    mine.setTo(9);
    EXPECT_EQ(view.get_img()->at<uint8_t>(1, 1), 5);
    EXPECT_EQ(view.get_img()->data, view.get_img()->data);  // handed out without another copy

    // A two-channel 8-bit image is neither grey nor colour and is refused with ValueError.
    EXPECT_THROW(view.setData(cv::Mat(2, 2, CV_8UC2)), tavex::ValueError);
}

// A 4 x 4 image in a 100 x 60 view is limited by the height, so it is drawn 60 x 60 with bands of
// 20 on the left and right.
TEST_F(ImageView, ThePictureKeepsBlueGreenRedOrderAndTheAspectRatio) {
    QImageViewWidget view;
    view.resize(100, 60);
    cv::Mat img(4, 4, CV_8UC3, cv::Scalar(255, 0, 0));  // blue
    img.colRange(0, 2).setTo(cv::Scalar(0, 0, 255));    // left half red
    view.setData(img);
    EXPECT_EQ(view.pixmap().size(), QSize(60, 60));
    const QImage shown = render(&view);
    // Screen x 23 is pixmap x 3, in the left half, so the red stored as (0, 0, 255) in
    // blue-green-red order comes out as QColor red; x 77 is pixmap x 57, in the blue right half.
    EXPECT_EQ(pixel_at(shown, 23, 30), QColor(255, 0, 0));
    EXPECT_EQ(pixel_at(shown, 77, 30), QColor(0, 0, 255));
    EXPECT_EQ(pixel_at(shown, 5, 30), view.palette().color(QPalette::Window));  // letterbox band

    // Without auto_scale a resize keeps the picture's size; with it the picture follows.
    view.show();
    // Showing and waiting for exposure makes the following resizes arrive at the widget as resize
    // events.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, tavex::testing::kPatienceMs));
    view.resize(200, 120);
    EXPECT_EQ(view.pixmap().size(), QSize(60, 60));
    // The second constructor argument turns auto_scale on.
    QImageViewWidget scaled(nullptr, true);
    scaled.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&scaled, tavex::testing::kPatienceMs));
    scaled.resize(50, 50);  // no image yet: nothing to do
    EXPECT_TRUE(scaled.pixmap().isNull());
    scaled.setData(img);
    scaled.resize(200, 120);
    // 200 x 120 is height-limited again, so the 4 x 4 picture grows to 120 x 120.
    EXPECT_EQ(scaled.pixmap().size(), QSize(120, 120));
}

// img_size is (width, height): before any image it reports 640 x 480 and get_img is empty; a
// 700-row, 400-column image reports (400, 700).
TEST_F(ImageView, SizesAndTheImageHandedOut) {
    QImageViewWidget view;
    EXPECT_EQ(view.img_size(), std::make_pair(640, 480));
    EXPECT_FALSE(view.get_img().has_value());
    view.setData(cv::Mat(700, 400, CV_8UC3, cv::Scalar(1, 2, 3)));
    EXPECT_EQ(view.img_size(), std::make_pair(400, 700));

    // A Qt image over a cropped view follows the rows' real stride.
    cv::Mat big(10, 10, CV_8UC3, cv::Scalar(0, 0, 0));
    big.at<cv::Vec3b>(3, 2) = cv::Vec3b(1, 2, 3);
    // The crop starts at column 2, row 3, so its first pixel is the one set above; its rows hold 4
    // x 3 = 12 bytes of data but lie 10 x 3 = 30 bytes apart in the parent.
    const cv::Mat crop = big(cv::Rect(2, 3, 4, 4));
    const QImage q = QImageViewWidget::numpy_to_qimage(crop);
    EXPECT_EQ(q.bytesPerLine(), 30);
    // Format_BGR888 reads the stored triple 1, 2, 3 as blue, green, red, so Qt sees red 3, green
    // 2, blue 1.
    EXPECT_EQ(q.format(), QImage::Format_BGR888);
    EXPECT_EQ(QColor(q.pixel(0, 0)), QColor(3, 2, 1));
    EXPECT_EQ(QImageViewWidget::numpy_to_qimage(cv::Mat(2, 2, CV_8UC1)).format(),
              QImage::Format_Grayscale8);
    // A 16-bit three-channel matrix has no matching Qt format and raises TypeError.
    EXPECT_THROW(QImageViewWidget::numpy_to_qimage(cv::Mat(2, 2, CV_16UC3)), tavex::TypeError);
}

// The mouse spies record two integer arguments, the mapped (column, row) pair; the key signal
// hands over the event itself.
TEST_F(ImageView, MouseAndKeySignals) {
    QImageViewWidget view;
    QSignalSpy pressed(&view, &QImageViewWidget::sigMousePressed);
    QSignalSpy released(&view, &QImageViewWidget::sigMouseReleased);
    QSignalSpy moved(&view, &QImageViewWidget::sigMousePressedMove);
    int keys = 0;
    int last_key = 0;
    QObject::connect(&view, &QImageViewWidget::sigKeyPressed, [&](QKeyEvent* e) {
        ++keys;
        last_key = e->key();
    });

    // Without an image the pair is (0, 0).
    send_mouse(&view, QEvent::MouseButtonPress, {5, 5}, Qt::LeftButton);
    send_mouse(&view, QEvent::MouseButtonRelease, {5, 5}, Qt::LeftButton);
    ASSERT_EQ(pressed.count(), 1);
    EXPECT_EQ(pressed.at(0), (QList<QVariant>{0, 0}));
    EXPECT_EQ(released.at(0), (QList<QVariant>{0, 0}));

    // A drag reports the mapped pixels.
    view.resize(100, 100);
    // A 10 x 10 image in a 100 x 100 view is 10 screen pixels per image pixel, so (15, 25) maps to
    // (1, 2) and (55, 95) to (5, 9).
    view.setData(cv::Mat(10, 10, CV_8UC1, cv::Scalar(0)));
    // This move comes before the press, with no button held, so it is no drag.
    send_mouse(&view, QEvent::MouseMove, {15, 25});
    send_mouse(&view, QEvent::MouseButtonPress, {15, 25}, Qt::RightButton);
    send_mouse(&view, QEvent::MouseMove, {55, 95});
    send_mouse(&view, QEvent::MouseButtonRelease, {55, 95}, Qt::RightButton);
    send_mouse(&view, QEvent::MouseMove, {75, 95});  // not pressed: no drag signal
    EXPECT_EQ(pressed.at(1), (QList<QVariant>{1, 2}));
    // Only the move made while the right button was down produced a drag signal.
    ASSERT_EQ(moved.count(), 1);
    EXPECT_EQ(moved.at(0), (QList<QVariant>{5, 9}));
    EXPECT_EQ(released.at(1), (QList<QVariant>{5, 9}));

    // A double click counts as a second press and flips the overlay once.
    pressed.clear();
    released.clear();
    send_mouse(&view, QEvent::MouseButtonPress, {15, 25}, Qt::LeftButton);
    send_mouse(&view, QEvent::MouseButtonRelease, {15, 25}, Qt::LeftButton);
    send_mouse(&view, QEvent::MouseButtonDblClick, {15, 25}, Qt::LeftButton);
    send_mouse(&view, QEvent::MouseButtonRelease, {15, 25}, Qt::LeftButton);
    // The double click event is counted by sigMousePressed like a plain press, giving two presses
    // for the two releases.
    EXPECT_EQ(pressed.count(), 2);
    EXPECT_EQ(released.count(), 2);
    // The overlay starts shown, so one flip hides it.
    EXPECT_FALSE(view.show_text);
    EXPECT_TRUE(view.text_view->isHidden());
    const QString before = view.text_view->text();
    // The mapped pixel still follows the cursor, (45, 45) becoming (4, 4), though the hidden text
    // keeps its old content.
    send_mouse(&view, QEvent::MouseMove, {45, 45});
    EXPECT_EQ(view.text_view->text(), before);  // hidden overlays are not rewritten
    EXPECT_EQ(std::make_pair(view.x_img, view.y_img), std::make_pair(4, 4));

    // Key presses reach sigKeyPressed with the event, whose key the lambda records.
    QTest::keyClick(&view, Qt::Key_A);
    EXPECT_EQ(keys, 1);
    EXPECT_EQ(last_key, Qt::Key_A);
}

// A matrix with 0 rows and 5 columns makes no pixmap; the cursor maps to the (0, 0) default, and
// img_size still reports 5 columns and 0 rows.
TEST_F(ImageView, AnImageWithoutPixelsShowsNothingAndMapsNothing) {
    QImageViewWidget view;
    view.resize(50, 50);
    view.setData(cv::Mat(0, 5, CV_8UC3));
    EXPECT_TRUE(view.pixmap().isNull());
    send_mouse(&view, QEvent::MouseMove, {10, 10});
    EXPECT_EQ(std::make_pair(view.x_img, view.y_img), std::make_pair(0, 0));
    EXPECT_EQ(view.img_size(), std::make_pair(5, 0));
}

// ---------------------------------------------------------------------------------------------

// A 3-D tab stand-in: records what it is handed and paints itself in one colour.
struct FakeView : QWidget, VisualizeView {
    // type is the tab index the factory was called with, compared against VisualizeType values.
    FakeView(int type_, QWidget* parent) : QWidget(parent), type(type_) {}
    void visualize_data(const VisualizeData& data) override { calls.push_back(data); }
    // Every fake view except the gelslim one reports a grid.
    bool has_grid() const override { return type != VisualizeType::gelslim; }
    void visualize_grid(const Value& kwargs) override { grids.push_back(kwargs); }
    // A solid fill of red 12, green 34, blue 56 gives grab_frame a known colour to find.
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor(12, 34, 56)); }

    int type;
    // calls and grids keep every argument in order, so tests can count deliveries and inspect the
    // latest.
    std::vector<VisualizeData> calls;
    std::vector<Value> grids;
};

// The fixture builds each visualiser with a factory that creates FakeViews and files each by its
// type, so tests reach the view behind a tab through view().
class Visualizer : public GuiTest {
protected:
    void SetUp() override {
        widget = std::make_unique<VisualizeWidget>(nullptr, [this](int type, QWidget* parent) {
            auto* view = new FakeView(type, parent);
            views[type] = view;
            return view;
        });
    }
    // map::at throws std::out_of_range for a type the factory never made, failing the test instead
    // of reading a null pointer.
    FakeView* view(int type) { return views.at(type); }

    std::map<int, FakeView*> views;
    std::unique_ptr<VisualizeWidget> widget;
};

// The colour-map panel's starting values, which the surface and surfacequiver tabs receive as
// kwargs.
Value colormap_defaults() {
    return Value::dict(
        {{"channel", 0}, {"colormap", "coolwarm"}, {"cm_scale", 130}, {"cm_bias", 0.2}});
}

// Tab index and type share the same numbers, so VisualizeType::Quiver is tab 3 and titles is
// indexed by type.
TEST_F(Visualizer, SixTabsAndThePanelsThatApplyToThem) {
    ASSERT_EQ(widget->tab_widget->count(), 6);
    EXPECT_EQ(widget->tab_widget->widget(0), widget->image_view);
    EXPECT_TRUE(widget->image_view->auto_scale);
    EXPECT_EQ(widget->tab_widget->widget(3), view(VisualizeType::Quiver));
    EXPECT_EQ(widget->surface_view, view(VisualizeType::Surface));
    const std::vector<std::string> titles = {"image",  "surface",       "pointcloud",
                                             "quiver", "surfacequiver", "sensor"};
    EXPECT_EQ(widget->type(), "image");
    EXPECT_TRUE(widget->grid_move_panel->isHidden());
    EXPECT_TRUE(widget->color_map_panel->isHidden());
    // The grid panel appears for surface, pointcloud, quiver and surfacequiver; the colour-map
    // panel for those except quiver.
    const bool grid_shown[] = {false, true, true, true, true, false};
    const bool colormap_shown[] = {false, true, true, false, true, false};
    // The tabs are visited out of order so that each panel is checked being turned on and off
    // coming from differing previous tabs.
    for (int i : {3, 1, 5, 2, 4, 0}) {
        // Switching with no data still updates the type and both panels.
        widget->set_data(std::nullopt, std::nullopt, std::nullopt, i);
        EXPECT_EQ(widget->type(), titles[static_cast<std::size_t>(i)]);
        EXPECT_EQ(!widget->grid_move_panel->isHidden(), grid_shown[i]) << i;
        EXPECT_EQ(!widget->color_map_panel->isHidden(), colormap_shown[i]) << i;
    }
    // Only the sensor tab takes a call without data (its view decides what absent data means).
    for (const auto& [type, v] : views)
        EXPECT_EQ(v->calls.size(), type == VisualizeType::gelslim ? 1u : 0u) << type;
    // Six tabs make index 6 one past the last, which raises IndexError.
    EXPECT_THROW(widget->set_data(std::nullopt, std::nullopt, std::nullopt, 6), tavex::IndexError);
}

TEST_F(Visualizer, DataGoesToTheCurrentTabOnlyInTheFormItTakes) {
    // The arrays are filled with 1, 2 and 3 so each argument can be recognised on the receiving
    // side.
    const cv::Mat tall(900, 500, CV_32FC1, cv::Scalar(1));
    const cv::Mat pts(4, 3, CV_32FC1, cv::Scalar(2));
    const cv::Mat ends(4, 3, CV_32FC1, cv::Scalar(3));

    widget->set_data();  // nothing given, nothing done
    // The surface view gets a reduced image, the colour-map kwargs and no points.
    widget->set_data(tall, std::nullopt, std::nullopt, VisualizeType::Surface);
    ASSERT_EQ(view(1)->calls.size(), 1u);
    const VisualizeData& surface = view(1)->calls[0];
    ASSERT_TRUE(surface.img.has_value());
    EXPECT_EQ(surface.img->size(), cv::Size(250, 450));  // one pyramid step: (n + 1) / 2
    EXPECT_FALSE(surface.start_pts.has_value());
    EXPECT_EQ(surface.kwargs, colormap_defaults());
    EXPECT_EQ(tall.rows, 900);  // the caller's array is untouched

    // Traced from these calls: 1700 rows is halved twice, to 850 then 425, 900 once, and 800 not
    // at all.
    widget->set_data(cv::Mat(1700, 10, CV_32FC1), std::nullopt, std::nullopt,
                     VisualizeType::PointCloud);
    // With no tab given, data goes to the tab already current, here pointcloud.
    widget->set_data(cv::Mat(800, 10, CV_32FC1));
    ASSERT_EQ(view(2)->calls.size(), 2u);
    EXPECT_EQ(view(2)->calls[0].img->rows, 425);
    EXPECT_EQ(view(2)->calls[1].img->rows, 800);

    widget->set_data(tall, std::nullopt, std::nullopt, VisualizeType::Quiver);  // points needed
    // Start and stop points without a tab go to quiver, which gets no image and, lacking the
    // colour-map panel, an empty kwargs dict.
    widget->set_data(std::nullopt, pts, ends);
    ASSERT_EQ(view(3)->calls.size(), 1u);
    EXPECT_FALSE(view(3)->calls[0].img.has_value());
    // stop_pts is the third argument, the matrix filled with 3.
    EXPECT_EQ(view(3)->calls[0].stop_pts->at<float>(0, 0), 3.0f);
    EXPECT_EQ(view(3)->calls[0].kwargs, Value::dict());

    widget->set_data(tall, pts, std::nullopt, VisualizeType::SurfaceQuiver);  // all three needed
    widget->set_data(tall, pts, ends);
    ASSERT_EQ(view(4)->calls.size(), 1u);
    EXPECT_EQ(view(4)->calls[0].img->rows, 900);  // not reduced on this tab
    EXPECT_EQ(view(4)->calls[0].kwargs, colormap_defaults());

    widget->set_data(std::nullopt, std::nullopt, ends, VisualizeType::gelslim);  // passed as is
    ASSERT_EQ(view(5)->calls.size(), 1u);
    EXPECT_FALSE(view(5)->calls[0].img.has_value());
    EXPECT_TRUE(view(5)->calls[0].stop_pts.has_value());

    // Image data on tab 0 is shown by the image view; the 3-D views' call counts stay as they
    // were.
    widget->set_data(cv::Mat(3, 4, CV_8UC3, cv::Scalar(1, 2, 3)), std::nullopt, std::nullopt, 0);
    EXPECT_EQ(widget->type(), "image");
    EXPECT_EQ(widget->image_view->img_size(), std::make_pair(4, 3));
    EXPECT_EQ(view(1)->calls.size(), 1u);
    EXPECT_EQ(view(2)->calls.size(), 2u);

    // The colour-map panel's values at the time of the call travel along.
    widget->color_map_panel->set_value("colormap", "jet");
    widget->set_data(tall, std::nullopt, std::nullopt, VisualizeType::Surface);
    EXPECT_EQ(view(1)->calls.back().kwargs.at("colormap"), Value("jet"));
}

// On the surface tab a change of grid1_z hands the whole grid panel, untouched defaults included,
// to that view's visualize_grid.
TEST_F(Visualizer, AGridChangeMovesTheCurrentViewsGridsOnly) {
    widget->set_data(std::nullopt, std::nullopt, std::nullopt, VisualizeType::Surface);
    widget->grid_move_panel->set_value("grid1_z", 10);
    ASSERT_EQ(view(1)->grids.size(), 1u);
    EXPECT_EQ(view(1)->grids[0],
              Value::dict({{"grid1", 1}, {"grid2", 0}, {"grid1_z", 10}, {"grid2_z", 255}}));
    // Switching tab does not replay the grid to the new view, and the panel keeps its value 10.
    widget->set_data(std::nullopt, std::nullopt, std::nullopt, VisualizeType::PointCloud);
    EXPECT_TRUE(view(2)->grids.empty());
    EXPECT_EQ((*widget->grid_move_panel)["grid1_z"], Value(10));

    // Views without grids (the sensor tab) are left alone.
    widget->set_data(std::nullopt, std::nullopt, std::nullopt, VisualizeType::gelslim);
    widget->grid_move_panel->set_value("grid2_z", 0);
    EXPECT_TRUE(view(5)->grids.empty());
}

// qrect and grab_frame follow the current tab: on the image tab they describe the stored image, on
// a 3-D tab the view's widget on screen.
TEST_F(Visualizer, FramesComeFromTheImageOrFromTheViewItself) {
    // Before any image, qrect is the image view's default 640 x 480.
    EXPECT_EQ(widget->qrect(), QRect(0, 0, 640, 480));
    EXPECT_FALSE(widget->grab_frame().has_value());
    widget->set_data(cv::Mat(30, 20, CV_8UC3, cv::Scalar(1, 2, 3)));
    EXPECT_EQ(widget->qrect(), QRect(0, 0, 20, 30));
    // The frame is the image view's own buffer.
    EXPECT_EQ(widget->grab_frame()->data, widget->image_view->get_img()->data);

    widget->resize(400, 300);
    widget->move(30, 40);
    widget->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(widget.get(), tavex::testing::kPatienceMs));
    // With the quiver tab current, qrect is the view's area in global screen coordinates.
    widget->set_data(std::nullopt, std::nullopt, std::nullopt, VisualizeType::Quiver);
    QWidget* quiver = view(VisualizeType::Quiver);
    const QRect rect = widget->qrect();
    EXPECT_EQ(rect.topLeft(), quiver->mapToGlobal(QPoint(0, 0)));
    EXPECT_EQ(rect.size(), quiver->size());
    // A width over 100 makes sure the frame has pixels to check.
    EXPECT_GT(rect.width(), 100);

    const std::optional<cv::Mat> frame = widget->grab_frame();
    ASSERT_TRUE(frame.has_value());
    // The grab arrives as 8-bit blue-green-red.
    EXPECT_EQ(frame->type(), CV_8UC3);
    EXPECT_EQ(frame->rows, rect.height());
    EXPECT_EQ(frame->cols, rect.width());
    // The corners and the centre must all carry the fake view's fill, in blue-green-red order 56,
    // 34, 12.
    for (cv::Point p : {cv::Point(0, 0), cv::Point(frame->cols - 1, frame->rows - 1),
                        cv::Point(frame->cols / 2, frame->rows / 2)}) {
        EXPECT_EQ(frame->at<cv::Vec3b>(p), cv::Vec3b(56, 34, 12)) << p;
    }
    // Under QT_SCALE_FACTOR=2 the same holds, from a grab with twice the pixels.
    if (qgetenv("QT_SCALE_FACTOR") == "2") {
        // This confirms the scale factor is in force, so the size comparisons above ran on a
        // high-density grab.
        EXPECT_EQ(quiver->devicePixelRatioF(), 2.0);
    }
}

using VisualizerWithoutViews = GuiTest;

// Built without a factory, the visualiser gets placeholder views for the 3-D tabs while the image
// tab works as usual.
TEST_F(VisualizerWithoutViews, ThePlaceholdersRefuseTheirFirstDataClearly) {
    VisualizeWidget widget(nullptr);
    widget.set_data(cv::Mat(3, 3, CV_8UC1, cv::Scalar(4)));
    EXPECT_EQ(widget.image_view->img_size(), std::make_pair(3, 3));
    widget.set_data(std::nullopt, std::nullopt, std::nullopt, VisualizeType::Quiver);  // no points
    // Each placeholder refuses its first data only, saying how to get the views: a program that
    // feeds the tab every frame hears it once per tab, not once per frame.
    for (const int tab : {VisualizeType::Surface, VisualizeType::PointCloud}) {
        try {
            widget.set_data(cv::Mat(3, 3, CV_32FC1), std::nullopt, std::nullopt, tab);
            // Reaching here means the placeholder accepted data it cannot show.
            ADD_FAILURE() << "tab " << tab << " took the data";
        } catch (const tavex::NotImplementedError& e) {
            // The message names the tab by its title, 1 being surface and 2 pointcloud, and names
            // the function that installs the views.
            EXPECT_THAT(e.what(), ::testing::HasSubstr(std::string("the '") +
                                                       (tab == 1 ? "surface" : "pointcloud") +
                                                       "' tab needs the 3-D viewer widgets"));
            EXPECT_THAT(e.what(), ::testing::HasSubstr("rova::ensure_visualize_views()"));
        }
        // Later frames on the same tab are ignored without an exception.
        for (int frame = 0; frame < 3; ++frame)
            EXPECT_NO_THROW(
                widget.set_data(cv::Mat(3, 3, CV_32FC1), std::nullopt, std::nullopt, tab));
    }

    // A registered factory is used by every new visualiser.
    std::vector<int> made;
    // set_visualize_view_factory returns the factory it replaces, which is put back right after
    // use so later visualisers get the placeholders again.
    const VisualizeViewFactory previous =
        set_visualize_view_factory([&](int type, QWidget* parent) {
            made.push_back(type);
            return new FakeView(type, parent);
        });
    // The factory is asked for tabs 1 to 5 in order; the image tab is built by the visualiser
    // itself.
    VisualizeWidget with_views(nullptr);
    set_visualize_view_factory(previous);
    EXPECT_EQ(made, (std::vector<int>{1, 2, 3, 4, 5}));
    // A factory whose widget is not a VisualizeView is refused with TypeError.
    EXPECT_THROW(VisualizeWidget(nullptr, [](int, QWidget* parent) { return new QWidget(parent); }),
                 tavex::TypeError);
}

}  // namespace
}  // namespace rova::qttools
