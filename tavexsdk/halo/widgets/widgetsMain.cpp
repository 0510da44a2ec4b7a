// The halo sensor's ready-made view on its own: the model on its floor grid, repainted every
// 30 ms, until the window is closed. Needs a display.
#include <QApplication>

#include <exception>
#include <iostream>

#include "halo/widgets/widgets.h"
#include "rova/utils/qtApp.h"
#include "rova/utils/toolbox.h"

int main() {
    try {
        QApplication* app = rova::ensure_application();
        tavex::GLHaloWidget widget;
        tavex::tb::add_timer(
            "timer", 30, [&widget] { widget.update(); }, &widget);
        widget.show();
        return app->exec();
    } catch (const std::exception& e) {
        std::cerr << "tavex_halo_widget: " << e.what() << std::endl;
        return 1;
    }
}
