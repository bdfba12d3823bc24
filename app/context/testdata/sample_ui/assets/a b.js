console.log("spaced");
