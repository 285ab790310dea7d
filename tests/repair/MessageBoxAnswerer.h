// Answers the message boxes that the windows open modally: while it lives, every visible
// message box is recorded (its text and informative text) and answered with the chosen button.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

#include <functional>

class MessageBoxAnswerer : public QObject
{
public:
    explicit MessageBoxAnswerer(QMessageBox::StandardButton answer = QMessageBox::Yes)
        : m_answer(answer)
    {
        connect(&m_timer, &QTimer::timeout, this, &MessageBoxAnswerer::poll);
        m_timer.start(20);
    }

    void setAnswer(QMessageBox::StandardButton answer) { m_answer = answer; }

    // Called with each box seen, before it is answered.
    std::function<void(QMessageBox *)> onBox;

    // "text | informative text" of every box answered, in order.
    QStringList seen;

private:
    void poll()
    {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(w);
            if (!box || !box->isVisible())
                continue;
            seen << box->text() + QStringLiteral(" | ") + box->informativeText();
            if (onBox)
                onBox(box);
            QAbstractButton *button = box->button(m_answer);
            if (!button)
                button = box->button(QMessageBox::Ok);
            if (button)
                button->click();
            else
                box->done(m_answer);
        }
    }

    QMessageBox::StandardButton m_answer;
    QTimer m_timer;
};
