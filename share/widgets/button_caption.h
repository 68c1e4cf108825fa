// A button's caption as a label over the whole button, so that a long caption
// wraps inside the button instead of being cut.
#pragma once

class QLabel;
class QPushButton;

// The caption label of button: a child covering it, centred, word-wrapped, in
// a font of the given point size, letting the clicks through to the button.
QLabel* makeButtonCaption(QPushButton* button, int points);
