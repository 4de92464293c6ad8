// A language resource library holds nothing but its resources (attached by mv_resources).
