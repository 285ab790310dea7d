// The main window's module buttons: flat push buttons that report the mouse entering and
// leaving them, so that the window can swap their images and its description text. The three
// differ only in name.
#pragma once

#include <QEnterEvent>
#include <QPushButton>

class RebuildCustomButton : public QPushButton
{
    Q_OBJECT
public:
    explicit RebuildCustomButton(QWidget *parent) : QPushButton(parent) { setFlat(true); }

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

class PermissionsCustomButton : public QPushButton
{
    Q_OBJECT
public:
    explicit PermissionsCustomButton(QWidget *parent) : QPushButton(parent) { setFlat(true); }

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

class JournalingCustomButton : public QPushButton
{
    Q_OBJECT
public:
    explicit JournalingCustomButton(QWidget *parent) : QPushButton(parent) { setFlat(true); }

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
