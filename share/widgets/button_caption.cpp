/*
 * Lays a wrapping label over a button as its caption.
 */
#include "button_caption.h"

#include <QFont>
#include <QLabel>
#include <QPushButton>

QLabel* makeButtonCaption(QPushButton* button, int points)
{
    QLabel* caption = new QLabel(button);
    // Covers the button at its size now; a later resize of the button does not resize the label.
    caption->setGeometry(0, 0, button->width(), button->height());
    caption->setAlignment(Qt::AlignCenter);
    caption->setWordWrap(true);
    QFont font;
    font.setPointSize(points);
    caption->setFont(font);
    caption->setAttribute(Qt::WA_TransparentForMouseEvents);
    return caption;
}
