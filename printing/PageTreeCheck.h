#pragma once

#include <QByteArray>

#include <vector>

typedef struct fz_context fz_context;
typedef struct fz_document fz_document;
typedef struct pdf_obj pdf_obj;

// Whether the page tree of a PDF document is a tree. MuPDF finds a page by walking down from the
// root and counting the pages beneath each node, so a node that two parents share (or that holds
// its own ancestor) has every page beneath it counted, rendered and printed once per way to it: a
// few shared nodes turn a small file into a job of many hours.
class PageTreeCheck
{
public:
    explicit PageTreeCheck(fz_context *ctx);
    // Takes the marks off the nodes again.
    ~PageTreeCheck();
    PageTreeCheck(const PageTreeCheck &) = delete;
    PageTreeCheck &operator=(const PageTreeCheck &) = delete;

    // False when a node of the tree is reached more than once, or the tree cannot be read;
    // reason() tells which. Documents of other kinds have no page tree and pass.
    bool isTree(fz_document *doc);
    const QByteArray &reason() const { return m_reason; }

private:
    // Marks the node and queues the nodes among its kids.
    bool visit(pdf_obj *node);
    void keepPending(pdf_obj *node);
    bool fail(const char *reason);

    fz_context *m_ctx;
    // Nodes still to visit: a stack rather than recursion, so that a deep tree cannot exhaust the
    // thread's stack.
    std::vector<pdf_obj *> m_pending;
    // Nodes seen, kept and marked on the objects themselves rather than listed by number: when a
    // tree is more than eight levels deep, MuPDF's page look-up compares the numbers of the nodes
    // it walks with memory it has not filled in, where a freed list of numbers would match them.
    std::vector<pdf_obj *> m_marked;
    QByteArray m_reason;
};
