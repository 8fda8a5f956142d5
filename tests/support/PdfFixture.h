#pragma once

#include <QByteArray>
#include <QList>
#include <QRectF>
#include <QSizeF>
#include <QString>

// One page of a fixture document: white, with an optional black mark. Sizes and places are in
// millimetres, the mark measured from the page's top-left corner.
struct FixturePage
{
    QSizeF size;
    QRectF mark;
};

// A page tree of `levels` nodes, each listing the one below `fanOut` times, the lowest listing
// the document's one page `fanOut` times: every node below the root is shared when `fanOut` is
// more than 1.
struct PageTreeChain
{
    int levels = 1;
    int fanOut = 1;
    bool typed = true;  // the nodes say /Type /Pages; without it MuPDF goes by their /Kids
    bool cycle = false; // the lowest node lists the root as well
    // The root lists the page before the chain, and the lowest node lists nothing: MuPDF finds
    // the page without walking the chain.
    bool pageFirst = false;
};

// Small PDFs for print tests, made with QPdfWriter.
class PdfFixture
{
public:
    static QByteArray pdf(const QList<FixturePage> &pages);
    // `count` pages of one size, each with the same mark.
    static QByteArray pdf(int count, const QSizeF &size, const QRectF &mark = QRectF());
    // Like pdf(count, size, mark), but written by hand so that page `broken` (counted from 1)
    // is counted and cannot be loaded: in its place the page tree holds a node that claims one
    // page and has none.
    static QByteArray withBrokenPage(int count, int broken, const QSizeF &size, const QRectF &mark);
    // The document grown to exactly `size` bytes by a comment behind its end, after which its
    // cross-reference pointer is repeated: it still opens at once. Empty if `size` is too small.
    static QByteArray padded(const QByteArray &pdf, qint64 size);
    // The document encrypted with AES-256 by mutool: an empty user password opens it without
    // one, as a document that only restricts what may be done with it. Empty on failure.
    static QByteArray encrypted(const QByteArray &pdf, const QString &userPassword,
                                const QString &ownerPassword);
    // One page, the mark on it, under the page tree described (written by hand).
    static QByteArray withPageTree(const PageTreeChain &tree, const QSizeF &size,
                                   const QRectF &mark);
    // Two pages, written by hand: the first bears the mark, the second calls a form that calls
    // the next form twice, `levels` times over, and the last form draws the mark: 2^levels marks.
    static QByteArray withDoublingForms(int levels, const QSizeF &size, const QRectF &mark);
    static bool write(const QString &path, const QByteArray &bytes);
};
