#pragma once

class SpinEdit;

// Makes `field` a spin box to assistive technology, as Qt's own spin box is:
// role spin button, its value, range and step through the value interface, its
// text readable and editable, and a name on each arrow. Value changes are
// announced while a screen reader listens.
void presentAsSpinBox(SpinEdit *field);
