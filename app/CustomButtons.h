// The main window's module buttons: flat push buttons that report the mouse entering and
// leaving them, so that the window can swap their images and its description text. The three
// differ only in name.
#pragma once

#include <QEnterEvent>
#include <QPushButton>

class ModuleCustomButton : public QPushButton
{
    Q_OBJECT
public:
    explicit ModuleCustomButton(QWidget *parent) : QPushButton(parent) { setFlat(true); }

signals:
    void MouseEnter();
    void MouseLeave();

protected:
    void enterEvent(QEnterEvent *event) override
    {
        QPushButton::enterEvent(event);
        emit MouseEnter();
    }
    void leaveEvent(QEvent *event) override
    {
        QPushButton::leaveEvent(event);
        emit MouseLeave();
    }
};

class RebuildCustomButton : public ModuleCustomButton
{
    Q_OBJECT
public:
    using ModuleCustomButton::ModuleCustomButton;
};

class PermissionsCustomButton : public ModuleCustomButton
{
    Q_OBJECT
public:
    using ModuleCustomButton::ModuleCustomButton;
};

class JournalingCustomButton : public ModuleCustomButton
{
    Q_OBJECT
public:
    using ModuleCustomButton::ModuleCustomButton;
};
