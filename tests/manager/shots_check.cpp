// The screenshot script's pictures: every one there, the size of the window
// or the message box with its frame, and not blank; the three languages and
// the pages look different.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QSet>

#include <string>

namespace {

QImage Load(const std::string& lang, const char* name)
{
    return QImage(
        QString::fromStdString(std::string(ZR_SHOTS_DIR) + "/" + lang + "/" + name + ".png"));
}

TEST(Screenshots, EveryPictureIsThereAndNotBlank)
{
    for (const char* lang : {"2052", "1028", "1033"}) {
        for (const char* name : {"main", "device-info", "about", "label", "verify-pin",
                                 "change-pin", "certificates"}) {
            SCOPED_TRACE(std::string(lang) + "/" + name);
            const QImage image = Load(lang, name);
            ASSERT_FALSE(image.isNull());
            // The fixed 662 x 470 window and its frame.
            EXPECT_GE(image.width(), 662);
            EXPECT_GE(image.height(), 470);
            EXPECT_LT(image.width(), 700);
            EXPECT_LT(image.height(), 520);
            QSet<QRgb> colours;
            for (int y = 0; y < image.height(); y += 2)
                for (int x = 0; x < image.width(); x += 2)
                    colours.insert(image.pixel(x, y));
            EXPECT_GT(colours.size(), 100)
                << "a picture of text, banner and icons has many colours";
        }
    }
    // The message boxes: the fixed 380 x 270 box and its frame.
    for (const char* lang : {"2052", "1028", "1033"}) {
        for (const char* name : {"wrong-pin", "pin-verified", "delete-container"}) {
            SCOPED_TRACE(std::string(lang) + "/" + name);
            const QImage image = Load(lang, name);
            ASSERT_FALSE(image.isNull());
            EXPECT_GE(image.width(), 380);
            EXPECT_GE(image.height(), 270);
            EXPECT_LT(image.width(), 420);
            EXPECT_LT(image.height(), 320);
        }
        // Each page looks different from the others.
        EXPECT_NE(Load(lang, "label"), Load(lang, "verify-pin"));
        EXPECT_NE(Load(lang, "change-pin"), Load(lang, "certificates"));
        EXPECT_NE(Load(lang, "wrong-pin"), Load(lang, "pin-verified"));
    }
    EXPECT_FALSE(Load("2052", "raised-by-second-start").isNull());
    // The captions differ from language to language.
    EXPECT_NE(Load("2052", "device-info"), Load("1028", "device-info"));
    EXPECT_NE(Load("2052", "device-info"), Load("1033", "device-info"));
    EXPECT_NE(Load("1028", "device-info"), Load("1033", "device-info"));
    // Choosing a device changed the page.
    EXPECT_NE(Load("1033", "main"), Load("1033", "device-info"));
}

}  // namespace
