#include "printing/PageTreeCheck.h"

#include <QScopeGuard>

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

namespace {

const char kSharedNode[] = "malformed page tree: a node is reached more than once";

// MuPDF reports errors by longjmp. Each call gets a frame of its own that holds plain C values
// only, so that a jump never passes over a C++ object.

bool treeRoot(fz_context *ctx, pdf_document *doc, pdf_obj **root)
{
    fz_try(ctx)
    {
        *root = pdf_dict_getp(ctx, pdf_trailer(ctx, doc), "Root/Pages");
    }
    fz_catch(ctx)
    {
        return false;
    }
    return true;
}

// The object `ref` leads to, marked; `*before` tells whether it was marked already.
bool markNode(fz_context *ctx, pdf_obj *ref, pdf_obj **node, int *before)
{
    fz_try(ctx)
    {
        *node = pdf_resolve_indirect_chain(ctx, ref);
        *before = pdf_mark_obj(ctx, *node);
    }
    fz_catch(ctx)
    {
        return false;
    }
    return true;
}

// The node's kids, kept, and how many there are.
bool kidsOf(fz_context *ctx, pdf_obj *node, pdf_obj **kids, int *count)
{
    fz_try(ctx)
    {
        *kids = pdf_keep_obj(
            ctx, pdf_resolve_indirect_chain(ctx, pdf_dict_get(ctx, node, PDF_NAME(Kids))));
        *count = pdf_array_len(ctx, *kids);
    }
    fz_catch(ctx)
    {
        return false;
    }
    return true;
}

// Kid `index` when MuPDF walks down into it to find a page, null when it takes it for a page (or
// skips it). As measured on MuPDF's page look-up: a node of type Pages, or one without a type that
// has kids and no media box.
bool innerNodeAt(fz_context *ctx, pdf_obj *kids, int index, pdf_obj **node)
{
    fz_try(ctx)
    {
        pdf_obj *kid = pdf_array_get(ctx, kids, index);
        pdf_obj *type = pdf_dict_get(ctx, kid, PDF_NAME(Type));
        const bool inner = type ? pdf_name_eq(ctx, type, PDF_NAME(Pages))
                                : pdf_dict_get(ctx, kid, PDF_NAME(Kids)) &&
                                      !pdf_dict_get(ctx, kid, PDF_NAME(MediaBox));
        *node = inner ? kid : nullptr;
    }
    fz_catch(ctx)
    {
        return false;
    }
    return true;
}

} // namespace

PageTreeCheck::PageTreeCheck(fz_context *ctx) : m_ctx(ctx) {}

PageTreeCheck::~PageTreeCheck()
{
    for (pdf_obj *node : m_pending)
        pdf_drop_obj(m_ctx, node);
    for (pdf_obj *node : m_marked) {
        if (node)
            pdf_unmark_obj(m_ctx, node);
        pdf_drop_obj(m_ctx, node);
    }
}

bool PageTreeCheck::isTree(fz_document *doc)
{
    pdf_document *pdf = pdf_specifics(m_ctx, doc);
    if (!pdf)
        return true;
    pdf_obj *root = nullptr;
    if (!treeRoot(m_ctx, pdf, &root))
        return fail(fz_caught_message(m_ctx));
    if (root)
        keepPending(root);
    while (!m_pending.empty()) {
        pdf_obj *node = m_pending.back();
        m_pending.pop_back();
        const auto drop = qScopeGuard([this, node] {
            pdf_drop_obj(m_ctx, node);
        });
        if (!visit(node))
            return false;
    }
    return true;
}

bool PageTreeCheck::visit(pdf_obj *ref)
{
    // Listed before it is marked, so that no mark is left behind.
    m_marked.push_back(nullptr);
    pdf_obj *node = nullptr;
    int before = 0;
    if (!markNode(m_ctx, ref, &node, &before))
        return fail(fz_caught_message(m_ctx));
    if (before)
        return fail(kSharedNode);
    m_marked.back() = pdf_keep_obj(m_ctx, node);

    pdf_obj *kids = nullptr;
    int count = 0;
    if (!kidsOf(m_ctx, node, &kids, &count))
        return fail(fz_caught_message(m_ctx));
    const auto drop = qScopeGuard([this, kids] {
        pdf_drop_obj(m_ctx, kids);
    });
    for (int i = 0; i < count; ++i) {
        pdf_obj *inner = nullptr;
        if (!innerNodeAt(m_ctx, kids, i, &inner))
            return fail(fz_caught_message(m_ctx));
        if (inner)
            keepPending(inner);
    }
    return true;
}

void PageTreeCheck::keepPending(pdf_obj *node)
{
    // Kept only once it is listed, so that a failed listing leaves nothing to drop.
    m_pending.push_back(node);
    pdf_keep_obj(m_ctx, node);
}

bool PageTreeCheck::fail(const char *reason)
{
    m_reason = reason;
    return false;
}
