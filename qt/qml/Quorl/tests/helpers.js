.pragma library

// Depth-first search of the visual tree for an item by object name (popups live in the window's overlay,
// which is part of the tree under the window's root item).
function find(root, name) {
    if (!root)
        return null
    if (root.objectName === name)
        return root
    const kids = root.children
    if (!kids)
        return null
    for (let i = 0; i < kids.length; ++i) {
        const hit = find(kids[i], name)
        if (hit)
            return hit
    }
    return null
}

// The first item, depth first, for which test(item) holds.
function findBy(root, test) {
    if (!root)
        return null
    if (test(root))
        return root
    const kids = root.children
    for (let i = 0; kids && i < kids.length; ++i) {
        const hit = findBy(kids[i], test)
        if (hit)
            return hit
    }
    return null
}

// Every item whose object name starts with the prefix.
function findAll(root, prefix, out) {
    out = out || []
    if (!root)
        return out
    if (typeof root.objectName === "string" && root.objectName.indexOf(prefix) === 0)
        out.push(root)
    const kids = root.children
    if (kids) {
        for (let i = 0; i < kids.length; ++i)
            findAll(kids[i], prefix, out)
    }
    return out
}

// The window's root item, which holds both the content and the overlay (for a plain window the content
// item itself).
function rootOf(window) {
    return window.contentItem.parent ? window.contentItem.parent : window.contentItem
}
