// The widget kit's demonstration program: a form built from the kit's example table. It ends
// when its window is closed, with the event loop's return code.
#include <QApplication>

#include "rova/utils/QtTools.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    rova::qttools::QTablePanel panel(nullptr, rova::qttools::demo_table(), std::nullopt, "v");
    panel.show();
    return app.exec();
}
