#!/usr/bin/env python3
"""Writes modules/ksxa/forms/ksxacontrols.ui: the 32 channel rows of the ADC module.

The form is generated once and committed; uic compiles the .ui file, not this script.
Run it again only when the layout of the rows changes:

    python3 scripts/gen-ksxa-controls.py [output.ui]

uic creates widgets in the order of the <item> elements, and that order becomes the
order of the host's children. The channel logic walks the check boxes in that order
(it decides the logical-channel table and the reference channel), so CHANNEL_ORDER
must stay exactly as it is.

Tab order is a separate matter: the <tabstops> section walks the rows 1..32, each
check box -> range -> type, without touching the creation order. The read-only
value fields take focus by click only (their text can still be selected and
copied) and are no tab stops.
"""

import os
import sys
from xml.sax.saxutils import escape

CHANNEL_ORDER = [1, 17, 2, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15,
                 31, 16, 32, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23, 8, 24]

RANGES = ["10 В", "2.5 В", "0.6 В", "0.15 В"]
VOLTAGE_TYPES = ["AC", "DC"]
RIGHT = "Qt::AlignRight|Qt::AlignTrailing|Qt::AlignVCenter"


def prop(name, kind, value, indent):
    pad = " " * indent
    return (f'{pad}<property name="{name}">\n'
            f'{pad} <{kind}>{escape(value)}</{kind}>\n'
            f'{pad}</property>\n')


def items(texts, indent):
    pad = " " * indent
    out = ""
    for text in texts:
        out += f"{pad}<item>\n" + prop("text", "string", text, indent + 1) + f"{pad}</item>\n"
    return out


def widget(cls, name, row, column, body):
    out = f'   <item row="{row}" column="{column}">\n'
    if body:
        out += f'    <widget class="{cls}" name="{name}">\n{body}    </widget>\n'
    else:
        out += f'    <widget class="{cls}" name="{name}"/>\n'
    out += "   </item>\n"
    return out


def channel(n):
    assert 1 <= n <= 32
    row = (n - 1) if n <= 16 else (n - 17)
    col = 0 if n <= 16 else 8
    disabled = prop("enabled", "bool", "false", 5)
    out = ""
    check = prop("text", "string", f"Канал {n}", 5)
    if n > 16:
        check = disabled + check
    out += widget("QCheckBox", f"checkBoxCh{n}", row, col, check)
    out += widget("QComboBox", f"comboBoxRangeCh{n}", row, col + 1, disabled + items(RANGES, 5))
    out += widget("QComboBox", f"comboBoxVoltageTypeCh{n}", row, col + 2,
                  disabled + items(VOLTAGE_TYPES, 5))
    field = (disabled + prop("focusPolicy", "enum", "Qt::ClickFocus", 5) +
             prop("alignment", "set", RIGHT, 5) + prop("readOnly", "bool", "true", 5))
    out += widget("QLineEdit", f"lineEditVoltageCh{n}", row, col + 3, field)
    out += widget("QLabel", f"labelVoltageUnitCh{n}", row, col + 4,
                  disabled + prop("text", "string", "мВ", 5))
    out += widget("QLineEdit", f"lineEditFrequencyCh{n}", row, col + 5, field)
    out += widget("QLabel", f"labelFrequencyUnitCh{n}", row, col + 6,
                  disabled + prop("text", "string", "кГц", 5))
    return out


SPACER = """   <item row="0" column="7" rowspan="16">
    <spacer name="horizontalSpacer">
     <property name="orientation">
      <enum>Qt::Horizontal</enum>
     </property>
     <property name="sizeType">
      <enum>QSizePolicy::Fixed</enum>
     </property>
     <property name="sizeHint" stdset="0">
      <size>
       <width>40</width>
       <height>20</height>
      </size>
     </property>
    </spacer>
   </item>
"""

HEADER = """<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0">
 <class>KsxaControls</class>
 <widget class="QWidget" name="KsxaControls">
  <property name="geometry">
   <rect>
    <x>0</x>
    <y>0</y>
    <width>900</width>
    <height>520</height>
   </rect>
  </property>
  <property name="windowTitle">
   <string>Form</string>
  </property>
  <layout class="QGridLayout" name="gridLayout">
   <property name="leftMargin">
    <number>0</number>
   </property>
   <property name="topMargin">
    <number>0</number>
   </property>
   <property name="rightMargin">
    <number>0</number>
   </property>
   <property name="bottomMargin">
    <number>0</number>
   </property>
"""

FOOTER_LAYOUT = """  </layout>
 </widget>
"""

FOOTER = """ <resources/>
 <connections/>
</ui>
"""


def tabstops():
    out = " <tabstops>\n"
    for n in range(1, 33):
        for name in (f"checkBoxCh{n}", f"comboBoxRangeCh{n}", f"comboBoxVoltageTypeCh{n}"):
            out += f"  <tabstop>{name}</tabstop>\n"
    return out + " </tabstops>\n"


def main():
    assert sorted(CHANNEL_ORDER) == list(range(1, 33))
    here = os.path.dirname(os.path.abspath(__file__))
    default = os.path.join(here, "..", "modules", "ksxa", "forms", "ksxacontrols.ui")
    target = sys.argv[1] if len(sys.argv) > 1 else default
    text = (HEADER + "".join(channel(n) for n in CHANNEL_ORDER) + SPACER + FOOTER_LAYOUT +
            tabstops() + FOOTER)
    with open(target, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


if __name__ == "__main__":
    main()
