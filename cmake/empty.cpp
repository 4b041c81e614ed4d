// Placeholder so that a layer without sources still makes a library.
