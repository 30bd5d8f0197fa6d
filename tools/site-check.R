# Checks a built website: every link, image, script and stylesheet that a
# page points to inside the site must resolve, anchors included, and the
# pages named on the command line must exist.
#
# Usage: Rscript tools/site-check.R SITE [PAGE ...]
#
# Each HTML page under SITE is parsed; each href and src is resolved against
# the page's directory. Addresses of other sites (http:, https:, mailto:,
# data: and the like) are left alone. A target must be a file inside SITE (a
# directory stands for its index.html); a "#fragment" must name an id (or an
# <a name>) in the target page. Links from the site's root (/...) and into
# the builder's file system (file:) are faults too: neither works once the
# site is served from elsewhere. Prints every fault and exits non-zero if
# there is one.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1L) stop("usage: Rscript tools/site-check.R SITE [PAGE ...]")
root <- normalizePath(args[1L], mustWork = TRUE)
required <- args[-1L]

pages <- list.files(root, pattern = "\\.html$", recursive = TRUE)
if (length(pages) == 0L) stop("no HTML pages under ", root)

# Elements and the attribute that holds their address.
targets <- c(a = "href", area = "href", link = "href", img = "src", script = "src",
             iframe = "src", source = "src", video = "src", audio = "src", embed = "src")
xpath <- paste0("//", names(targets), "[@", targets, "]", collapse = " | ")

# The ids a page defines, read once per page.
anchor_cache <- new.env()
anchors <- function(file) {
    if (is.null(anchor_cache[[file]])) {
        doc <- xml2::read_html(file)
        anchor_cache[[file]] <- c(xml2::xml_attr(xml2::xml_find_all(doc, "//*[@id]"), "id"),
                                  xml2::xml_attr(xml2::xml_find_all(doc, "//a[@name]"), "name"))
    }
    anchor_cache[[file]]
}

# The path of an address relative to the site's root, from the directory of
# the page, with "." and ".." taken out; NA when it climbs above the root.
site_path <- function(page, path) {
    parts <- c(strsplit(dirname(page), "/", fixed = TRUE)[[1]],
               strsplit(path, "/", fixed = TRUE)[[1]])
    kept <- character()
    for (part in parts[nzchar(parts) & parts != "."]) {
        if (part != "..") {
            kept <- c(kept, part)
        } else if (length(kept)) {
            kept <- kept[-length(kept)]
        } else {
            return(NA_character_)
        }
    }
    paste(kept, collapse = "/")
}

# Why the address fails from the given page, or NA when it resolves.
fault <- function(page, address) {
    address <- trimws(address)
    if (grepl("^file:", address, ignore.case = TRUE)) return("points into the local file system")
    if (grepl("^[A-Za-z][A-Za-z0-9+.-]*:", address) || startsWith(address, "//")) return(NA)
    fragment <- if (grepl("#", address, fixed = TRUE)) sub("^[^#]*#", "", address) else ""
    path <- sub("[?#].*$", "", address)
    if (startsWith(path, "/")) return("is relative to the server's root, not to the page")
    target <- if (nzchar(path)) site_path(page, utils::URLdecode(path)) else page
    if (is.na(target)) return("leads out of the site")
    file <- file.path(root, target)
    if (dir.exists(file)) file <- file.path(file, "index.html")
    if (!file.exists(file)) return("does not exist")
    if (file.size(file) == 0) return("is an empty file")
    if (nzchar(fragment) && grepl("\\.html?$", file)) {
        if (!(utils::URLdecode(fragment) %in% anchors(file))) return("has no such anchor")
    }
    NA
}

faults <- character()
checked <- 0L
for (page in pages) {
    nodes <- xml2::xml_find_all(xml2::read_html(file.path(root, page)), xpath)
    for (node in nodes) {
        tag <- xml2::xml_name(node)
        address <- xml2::xml_attr(node, targets[[tag]])
        checked <- checked + 1L
        why <- fault(page, address)
        if (!is.na(why)) {
            faults <- c(faults, sprintf("%s: <%s %s=\"%s\"> %s", page, tag, targets[[tag]], address, why))
        }
    }
}
for (page in required) {
    if (!file.exists(file.path(root, page))) faults <- c(faults, sprintf("%s: page missing", page))
}

cat(sprintf("site check: %d pages, %d links and images, %d faults\n",
            length(pages), checked, length(faults)))
if (length(faults)) {
    writeLines(paste(" ", unique(faults)))
    quit(save = "no", status = 1)
}
